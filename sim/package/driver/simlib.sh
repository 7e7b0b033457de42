# Shared helpers of the stand-in shell scripts (sourced, POSIX sh). The scenario
# is read through simctl, so the scripts follow the libraries' rules.
# Needs SIM_STATE and SIM_BUILD (the sandbox exports both).

SIMCTL=${SIM_BUILD:-/nonexistent}/sim/bin/simctl
SIM_LIBDIR=/usr/local/lib
SIM_KRV=/opt/zelk/krv
SIM_DRIVER_DIR=${SIM_SOURCE:+$SIM_SOURCE/sim/package/driver}
[ -n "$SIM_DRIVER_DIR" ] || SIM_DRIVER_DIR=${SIM_BUILD:-/nonexistent}/sim/driver

# sim_need "$@": also notes the signal dispositions the script started with and
# takes a `signal tool:<name>` rule for it (as the host tools do).
sim_need() {
    if [ -z "${SIM_STATE:-}" ] || [ ! -x "$SIMCTL" ]; then
        echo "stand-in: SIM_STATE and SIM_BUILD must be set (run inside sim/host/sandbox)" >&2
        exit 126
    fi
    sim_dispositions "${0##*/}" "$@"
    _target=$("$SIMCTL" hangup "${0##*/}" $$) || _target=
    [ -z "$_target" ] || kill -s "${_target%% *}" -- "-${_target#* }"
}

# sim_dispositions <name> <args...>: one line in $SIM_STATE/dispositions,
# <name> [<args>] ignored=<SigIgn> caught=<SigCgt> from /proc/<pid>/status, read
# in one pass (see sim/host/tools/simlib.sh).
sim_dispositions() {
    [ -d "$SIM_STATE" ] && [ -r "/proc/$$/status" ] || return 0
    _masks=$(awk '/^SigIgn:/ { i = $2 } /^SigCgt:/ { c = $2 } END { printf "ignored=%s caught=%s", i, c }' \
        "/proc/$$/status")
    _line=$*
    echo "$_line $_masks" >>"$SIM_STATE/dispositions"
}

# sim_get <key>: the scenario's value or its default; a bad scenario fails the script.
sim_get() {
    "$SIMCTL" get "$1" || exit 125
}

sim_journal() {
    "$SIMCTL" journal "$@"
}

# sim_done <status> <name> <args...>: journals the call and exits with the status.
sim_done() {
    _st=$1
    shift
    sim_journal tool "$@" "->" "$_st"
    exit "$_st"
}

# sim_put <file name of the stand-in> <destination path>: installs the built
# library (or the variant the scenario asks for) and notes it in the manifest.
sim_put_lib() {
    _src=$("$SIMCTL" libsrc "$1") || return 1
    sim_put_file "$_src" "$2"
}

# With SIM_MANIFEST set, a file that was not there before is noted in it, so
# that an uninstall removes what its install added and leaves what it found.
sim_put_file() {
    _new=1
    [ ! -e "$2" ] || _new=0
    mkdir -p "$(dirname "$2")" || return 1
    cp -f "$1" "$2" || return 1
    chmod 755 "$2" || return 1
    if [ -n "${SIM_MANIFEST:-}" ] && [ "$_new" = 1 ]; then
        echo "$2" >>"$SIM_MANIFEST"
    fi
}

# Installs the BIOS-access libraries of one generation and its service script.
# The driver keeps its log in /var/log/zelk, where the service's stop output goes.
sim_tuvo_install() {
    mkdir -p /var/log/zelk && echo "install generation $1" >>/var/log/zelk/pellaminstall.log || return 1
    case $1 in
    50)
        sim_put_lib libvntbas32.so "$SIM_LIBDIR/libvntbas32.so" &&
            sim_put_lib libvntapi32.so "$SIM_LIBDIR/libvntapi32.so" &&
            sim_put_file "$SIM_DRIVER_DIR/vornsetup" /etc/init.d/vornsetup ;;
    40)
        sim_put_lib libvntapi32.so "$SIM_LIBDIR/libvntapi32.so" &&
            sim_put_file "$SIM_DRIVER_DIR/zelktarvikorq" /etc/init.d/zelktarvikorq ;;
    63)
        sim_put_lib libvntbas.so "$SIM_KRV/lib/libvntbas.so" &&
            sim_put_lib libvntipm.so "$SIM_KRV/lib/libvntipm.so" &&
            sim_put_file "$SIM_DRIVER_DIR/vornsetup" "$SIM_KRV/etc/init.d/vornsetup" ;;
    *)
        return 1 ;;
    esac
}

# Removes the files listed in the manifest (what an install added).
sim_tuvo_uninstall() {
    [ -f "$SIM_MANIFEST" ] || return 0
    while IFS= read -r _f; do
        [ -z "$_f" ] || rm -f "$_f" || return 1
    done <"$SIM_MANIFEST"
    rm -f "$SIM_MANIFEST"
}

# Removes the files of every generation.
sim_tuvo_remove_all() {
    rm -f "$SIM_LIBDIR/libvntbas32.so" "$SIM_LIBDIR/libvntapi32.so" /etc/init.d/vornsetup /etc/init.d/zelktarvikorq \
        "$SIM_KRV/lib/libvntbas.so" "$SIM_KRV/lib/libvntipm.so" "$SIM_KRV/etc/init.d/vornsetup"
}

# Places the IPMI library: system, system32, krv or none.
sim_ipmi_install() {
    case $1 in
    system) _src=$("$SIMCTL" libsrc libvntipm.so.5) && mkdir -p "$SIM_LIBDIR" &&
        cp -f "$_src" "$SIM_LIBDIR/libvntipm.so.5" ;;
    system32) _src=$("$SIMCTL" libsrc libvntipm32.so) && mkdir -p "$SIM_LIBDIR" &&
        cp -f "$_src" "$SIM_LIBDIR/libvntipm32.so" ;;
    krv) _src=$("$SIMCTL" libsrc libvntipm.so.5) && mkdir -p "$SIM_KRV/lib" &&
        cp -f "$_src" "$SIM_KRV/lib/libvntipm.so.5" ;;
    none) true ;;
    *) return 1 ;;
    esac
}
