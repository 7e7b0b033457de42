# Shared helpers of the host tool stand-ins (sourced, not run). The programs call
# some of these tools hundreds of times in a device search, so the helpers use
# no subprocesses: results come back in SIM_VALUE, SIM_CLOCK and SIM_RECORDS.
# Every stand-in journals one line per call: t=<clock> tool <name> <argv...> -> <status>

sim_clock() {
    SIM_CLOCK=0
    if [ -n "${SIM_STATE:-}" ] && [ -r "$SIM_STATE/clock" ]; then
        read -r SIM_CLOCK <"$SIM_STATE/clock" || true
    fi
    SIM_CLOCK=${SIM_CLOCK:-0}
}

# One line, appended in one write (O_APPEND), as the other stand-ins do.
sim_journal() {
    [ -n "${SIM_STATE:-}" ] && [ -d "$SIM_STATE" ] || return 0
    sim_clock
    printf 't=%s %s\n' "$SIM_CLOCK" "$*" >>"$SIM_STATE/journal"
}

# sim_tool_start <name> "$@": remembers the call for sim_exit, notes the signal
# dispositions the tool started with and takes a `signal tool:<name>` rule.
sim_tool_start() {
    SIM_TOOL_NAME=$1
    shift
    SIM_TOOL_ARGS="$*"
    sim_dispositions
    sim_hangup
}

# One line in $SIM_STATE/dispositions: <name> [<args>] ignored=<SigIgn> caught=<SigCgt>,
# the masks of /proc/<pid>/status as the program that started the tool left them.
# The file is read in one pass: "read" seeks back after each line, and the kernel
# writes the status anew for each read at an offset, so a line before the masks
# that changed length (the queued-signal count of the user) would shift them.
sim_dispositions() {
    [ -n "${SIM_STATE:-}" ] && [ -d "$SIM_STATE" ] && [ -r "/proc/$$/status" ] || return 0
    local line ignored="" caught=""
    local -a lines
    mapfile -t lines <"/proc/$$/status"
    for line in "${lines[@]}"; do
        case $line in
        SigIgn:*) ignored=${line#SigIgn:} ;;
        SigCgt:*) caught=${line#SigCgt:} ;;
        esac
    done
    ignored=${ignored//[[:space:]]/}
    caught=${caught//[[:space:]]/}
    printf '%s ignored=%s caught=%s\n' "$SIM_TOOL_NAME${SIM_TOOL_ARGS:+ $SIM_TOOL_ARGS}" "$ignored" "$caught" \
        >>"$SIM_STATE/dispositions"
}

# A `signal tool:<name> <occurrence> HUP|TERM` rule: simctl counts the call and,
# when the rule matches, names the signal and the process group, which gets it
# as from a closed terminal (this tool among them). The scan spares the tools of
# a device search a process when no rule names them.
sim_hangup() {
    [ -n "${SIM_STATE:-}" ] && [ -r "$SIM_STATE/scenario" ] || return 0
    local line key rest named="" target
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%%#*}
        read -r key rest <<<"$line" || true
        [ "$key" = signal ] && [ "${rest%% *}" = "tool:$SIM_TOOL_NAME" ] && named=1
    done <"$SIM_STATE/scenario"
    [ -n "$named" ] || return 0
    target=$("${SIM_BUILD:-/nonexistent}/sim/bin/simctl" hangup "$SIM_TOOL_NAME" $$) || return 0
    [ -z "$target" ] || kill -s "${target%% *}" -- "-${target#* }"
}

sim_exit() {
    local status=$1
    if [ -n "$SIM_TOOL_ARGS" ]; then
        sim_journal "tool $SIM_TOOL_NAME $SIM_TOOL_ARGS -> $status"
    else
        sim_journal "tool $SIM_TOOL_NAME -> $status"
    fi
    exit "$status"
}

# sim_setting <key> <default>: SIM_VALUE is the value of the key's last line.
sim_setting() {
    SIM_VALUE=$2
    [ -n "${SIM_STATE:-}" ] && [ -r "$SIM_STATE/scenario" ] || return 0
    local line key rest
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%%#*}
        read -r key rest <<<"$line" || true
        [ "$key" = "$1" ] && SIM_VALUE=$rest
    done <"$SIM_STATE/scenario"
    return 0
}

# sim_record <file> <key>: SIM_VALUE is that field of a device record.
sim_record() {
    SIM_VALUE=""
    local key value
    [ -r "$1" ] || return 0
    while IFS='=' read -r key value || [ -n "$key" ]; do
        if [ "$key" = "$2" ]; then
            SIM_VALUE=$value
            return 0
        fi
    done <"$1"
    return 0
}

# SIM_RECORDS: the device records of the attached volumes.
sim_records() {
    SIM_RECORDS=()
    [ -n "${SIM_STATE:-}" ] && [ -d "$SIM_STATE/devices" ] || return 0
    local f
    for f in "$SIM_STATE"/devices/*; do
        [ -f "$f" ] && SIM_RECORDS+=("$f")
    done
    return 0
}

# Strips one pair of surrounding double quotes into SIM_VALUE.
sim_unquote() {
    SIM_VALUE=$1
    SIM_VALUE=${SIM_VALUE#\"}
    SIM_VALUE=${SIM_VALUE%\"}
}

# On the esx3 host the SCSI entries of /proc/scsi/scsi outlive the volumes:
# note every attached volume seen, for scsifs.
sim_scsi_seen() {
    [ -e /proc/scsi/scsi ] && [ -n "${SIM_STATE:-}" ] || return 0
    local rec out=""
    sim_records
    for rec in "${SIM_RECORDS[@]}"; do
        sim_record "$rec" label
        out+="${rec##*/} $SIM_VALUE"$'\n'
    done
    [ -z "$out" ] || printf '%s' "$out" >>"$SIM_STATE/scsi.seen"
}
