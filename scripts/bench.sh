#!/usr/bin/env bash
# Staging benchmarks on the simulated server (run as root; not part of CI). Prints one line
# per figure, each measured side by side with its reference in this one run:
#   1. md5wrapper::getHashFromFile of a 0x12400000-byte file against md5sum (wall-time ratio, goal <= 1.05)
#   2. staging that file by StartCopyFile, AddFile, CompleteCopyFile against the same work done by
#      standard tools: four md5sum passes, two cp each followed by sync (wall-time ratio, goal <= 1.25)
#   3. peak resident memory of the staging process against its chunk buffer (goal <= buffer + 32 MiB)
#   4. the fast clock's waits during the staging against the seconds the waits of its requests
#      call for (goal: equal)
# Usage: scripts/bench.sh [build directory, default build/x86_64]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/x86_64}" && pwd)
bench=$build/tests/qirm_stage2_bench
[ -x "$bench" ] || { echo "bench.sh: $bench not built (scripts/build.sh first)" >&2; exit 2; }
scenario=$(mktemp)
trap 'rm -f "$scenario"' EXIT
printf 'host rhel5\nhal running\npartition 1 VEX022 512\n' >"$scenario"

# Everything below runs in the sandbox: its /opt/pkg and state directory go when it ends.
exec "$top/sim/host/sandbox" --build "$build" --scenario "$scenario" --package /opt/pkg -- \
  bash -s "$bench" <<'INSIDE'
set -euo pipefail
bench=$1
size=$((0x12400000))
rounds=3
payload=/opt/pkg/payload.hdr
head -c "$size" /dev/urandom >"$payload"

seconds() { date +%s.%N; }
best() { sort -g | head -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# 1. Hashing, best of three each, alternating.
ours=(); theirs=()
for _ in $(seq $rounds); do
  ours+=("$("$bench" hash "$payload" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p')")
  t0=$(seconds); md5sum "$payload" >/dev/null; t1=$(seconds)
  theirs+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
done
h_ours=$(printf '%s\n' "${ours[@]}" | best); h_theirs=$(printf '%s\n' "${theirs[@]}" | best)
echo "1 md5: getHashFromFile ${h_ours}s, md5sum ${h_theirs}s, ratio $(ratio "$h_ours" "$h_theirs") (goal <= 1.05)"

# 2-4. Staging against the standard tools on the same bytes, alternating; the reference copies
# go where the staging's copies go (the drop box's and VEX022's backing file system).
box=$SIM_STATE/bench-box; part=$SIM_STATE/bench-part
stage=(); tools=(); line=""
for _ in $(seq $rounds); do
  before=$(wc -l <"$SIM_STATE/journal")
  line=$("$bench" stage "$payload")
  case "$line" in ok=1*) ;; *) echo "bench.sh: staging failed: $line" >&2; exit 1 ;; esac
  stage+=("$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$line")")
  journal=$(tail -n +"$((before + 1))" "$SIM_STATE/journal")
  rm -rf "$SIM_STATE/partitions/VEX022/159"

  mkdir -p "$box" "$part"
  t0=$(seconds)
  md5sum "$payload" >/dev/null                     # the queued hash
  cp "$payload" "$box/payload.hdr"; sync            # into the drop box
  md5sum "$box/payload.hdr" >/dev/null              # the chunks' hashes
  md5sum "$box/payload.hdr" >/dev/null              # the controller's check
  cp "$box/payload.hdr" "$part/payload.hdr"; sync   # into the partition
  md5sum "$part/payload.hdr" >/dev/null             # the verification
  t1=$(seconds)
  rm -rf "$box" "$part"
  tools+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
done
s_ours=$(printf '%s\n' "${stage[@]}" | best); s_theirs=$(printf '%s\n' "${tools[@]}" | best)
echo "2 staging: CompleteCopyFile session ${s_ours}s, standard tools ${s_theirs}s, ratio $(ratio "$s_ours" "$s_theirs") (goal <= 1.25)"

rss=$(sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' <<<"$line")
buffer=$(sed -n 's/.*buffer_bytes=\([0-9]*\).*/\1/p' <<<"$line")
awk -v r="$rss" -v b="$buffer" 'BEGIN { printf "3 memory: peak RSS %.1f MiB, chunk buffer %.1f MiB, RSS - buffer %.1f MiB (goal <= 32 MiB)\n", r / 1024, b / 1048576, r / 1024 - b / 1048576 }'

# The waits the requests of the last staging call for: each attach that succeeded waits 5 s
# before its device search, 1 s before its mount and 10 s to settle; each poll of a pending
# command waits 1 s.
clock=$(sed -n 's/.*clock=\([0-9.]*\).*/\1/p' <<<"$line")
attaches=$(grep -c ' req=c0a205[0-9a-f]* -> delivered status=0 rsp=c4a200' <<<"$journal" || true)
polls=$(grep -c ' req=c0a20a' <<<"$journal" || true)
mandated=$((attaches * 16 + polls))
echo "4 waits: fast clock ${clock}s, mandated ${mandated}s (${attaches} attaches x 16 s + ${polls} polls x 1 s), $([ "${clock%.*}" = "$mandated" ] && echo equal || echo DIFFERENT)"
INSIDE
