#!/bin/sh
# Installs or removes the instrumentation driver and its BIOS-access libraries (stand-in).
if [ -n "${SIM_SOURCE:-}" ]; then . "$SIM_SOURCE/sim/package/driver/simlib.sh"; else . "${SIM_BUILD:-/nonexistent}/sim/driver/simlib.sh"; fi
sim_need "$@"
SIM_MANIFEST=$SIM_STATE/tuvo.files
case ${1:-} in
install)
    v=$(sim_get tuvo.install) || exit 125
    set -- $v
    st=$1 gen=$2
    if [ "$st" -eq 0 ] || [ "$st" -eq 1 ]; then
        sim_tuvo_install "$gen" || st=99
    fi
    sim_done "$st" pellaminstall.sh install ;;
uninstall)
    st=$(sim_get tuvo.uninstall) || exit 125
    if [ "$st" -eq 0 ]; then
        sim_tuvo_uninstall || st=99
    fi
    sim_done "$st" pellaminstall.sh uninstall ;;
*)
    sim_done 2 pellaminstall.sh "$@" ;;
esac
