#!/usr/bin/env bash
# Sets up the machine, builds the native flavour and runs a BIOS inventory
# ("Pravik -i result.xml") on the simulated server: a host with the generation-50
# instrumentation libraries installed. Shows the result document, the exit status
# and the result file. Runs as root; nothing outside the sandbox changes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build/x86_64

if [ "$(id -u)" != 0 ]; then
    echo "demo: run as root (sudo bash scripts/demo.sh): the simulated server lives in a private mount namespace" >&2
    exit 1
fi

bash "$top/setup.sh"
bash "$top/scripts/build.sh" x86_64

if [ ! -x "$build/biosupdate/Pravik" ]; then
    echo "demo: $build/biosupdate/Pravik was not built; the inventory cannot run yet" >&2
    exit 1
fi

state=$build/demo-state
rm -rf "$state"
mkdir -p "$state"
cat >"$state/scenario" <<'SCENARIO'
# A Red Hat 5 server whose generation-50 instrumentation libraries are installed.
host rhel5
tuvo.installed 50
ipmi.installed system
bios.version A07
SCENARIO

echo "== Pravik -i result.xml (package directory /opt/pkg on the simulated server)"
status=0
"$top/sim/host/sandbox" --build "$build" --state "$state" --package /opt/pkg -- ./Pravik -i result.xml || status=$?
echo
echo "== exit status: $status"
if [ "$status" = 125 ]; then
    echo "demo: the sandbox could not start (see above); state kept in $state" >&2
    exit 1
fi
echo "== result.xml"
if [ -f "$state/host/pkg/result.xml" ]; then
    cat "$state/host/pkg/result.xml"
    echo
else
    echo "(no result file written)"
fi
echo "== what the simulated server saw ($state/journal)"
cat "$state/journal"
exit "$status"
