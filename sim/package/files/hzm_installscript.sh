#!/bin/sh
# Installs the after-reboot restore script and this installer into /etc/init.d (stand-in).
if [ -n "${SIM_SOURCE:-}" ]; then . "$SIM_SOURCE/sim/package/driver/simlib.sh"; else . "${SIM_BUILD:-/nonexistent}/sim/driver/simlib.sh"; fi
sim_need "$@"

# A boot script is written only as a regular file: a link, FIFO or device at its
# name in /etc/init.d is refused, never written through (cp would wait on a FIFO).
put_boot_script() {
    if [ -L "$2" ] || { [ -e "$2" ] && [ ! -f "$2" ]; }; then
        return 1
    fi
    cp -f "$1" "$2" && chmod 755 "$2"
}

st=$(sim_get restore.install) || exit 125
if [ "$st" -eq 0 ]; then
    if [ ! -f ./hzm_krvbios_restore.sh ]; then
        st=1
    else
        mkdir -p /etc/init.d &&
            put_boot_script ./hzm_krvbios_restore.sh /etc/init.d/hzm_krvbios_restore.sh &&
            put_boot_script "$0" /etc/init.d/hzm_installscript.sh || st=1
    fi
fi
sim_done "$st" hzm_installscript.sh "$@"
