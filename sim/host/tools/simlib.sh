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

# sim_tool_start <name> "$@": remembers the call for sim_exit.
sim_tool_start() {
    SIM_TOOL_NAME=$1
    shift
    SIM_TOOL_ARGS="$*"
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
