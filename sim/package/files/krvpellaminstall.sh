#!/bin/sh
# Installs or removes the instrumentation IPMI library under /opt/zelk/krv (stand-in).
if [ -n "${SIM_SOURCE:-}" ]; then . "$SIM_SOURCE/sim/package/driver/simlib.sh"; else . "${SIM_BUILD:-/nonexistent}/sim/driver/simlib.sh"; fi
sim_need "$@"
case ${1:-} in
install)
    st=$(sim_get ipmi.install) || exit 125
    if [ "$st" -eq 0 ]; then
        sim_ipmi_install krv || st=99
    fi
    sim_done "$st" krvpellaminstall.sh install ;;
uninstall)
    st=$(sim_get ipmi.uninstall) || exit 125
    if [ "$st" -eq 0 ]; then
        rm -f "$SIM_KRV/lib/libvntipm.so.5" || st=99
    fi
    sim_done "$st" krvpellaminstall.sh uninstall ;;
*)
    sim_done 2 krvpellaminstall.sh "$@" ;;
esac
