#!/bin/sh
# Installs the after-reboot restore script and this installer into /etc/init.d (stand-in).
if [ -n "${SIM_SOURCE:-}" ]; then . "$SIM_SOURCE/sim/package/driver/simlib.sh"; else . "${SIM_BUILD:-/nonexistent}/sim/driver/simlib.sh"; fi
sim_need "$@"
st=$(sim_get restore.install) || exit 125
if [ "$st" -eq 0 ]; then
    if [ ! -f ./hzm_krvbios_restore.sh ]; then
        st=1
    else
        mkdir -p /etc/init.d &&
            cp -f ./hzm_krvbios_restore.sh /etc/init.d/hzm_krvbios_restore.sh &&
            chmod 755 /etc/init.d/hzm_krvbios_restore.sh &&
            cp -f "$0" /etc/init.d/hzm_installscript.sh &&
            chmod 755 /etc/init.d/hzm_installscript.sh || st=1
    fi
fi
sim_done "$st" hzm_installscript.sh "$@"
