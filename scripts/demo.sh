#!/usr/bin/env bash
# Sets up the machine, builds the native flavour and shows a BIOS inventory and a
# BIOS update on the simulated server, on both roads: a server before generation
# Tarn (the image goes to the BIOS-access library, Quorvex keeps the rollback
# repository and the controller's log) and a Tarn server (the image is staged on
# the controller's storage for its update firmware). Each server: "Pravik -i",
# "Pravik -u result.xml", the reboot, "Pravik -i" again. Runs as root; nothing
# outside the sandbox changes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build/x86_64

if [ "$(id -u)" != 0 ]; then
    echo "demo: run as root (bash scripts/demo.sh in a root shell, or sudo bash scripts/demo.sh): the simulated server lives in a private mount namespace" >&2
    exit 1
fi

bash "$top/setup.sh"
bash "$top/scripts/build.sh" x86_64

for program in biosupdate/Pravik Quorvex/Quorvex sim/bin/simreboot sim/bin/mkhdr; do
    if [ ! -x "$build/$program" ]; then
        echo "demo: $build/$program was not built; the demo cannot run" >&2
        exit 1
    fi
done

# The update package's BIOS image, version 2.5.1.
extra=$build/demo-package
rm -rf "$extra"
mkdir -p "$extra"
"$build/sim/bin/mkhdr" "$extra/bios.hdr" version=2.5.1

# demo <name> <generation byte>: one server, from its first inventory to the one after the reboot.
demo() {
    local name=$1 generation=$2
    local state=$build/demo-state/$name
    rm -rf "$state"
    mkdir -p "$state/partitions/VEX022/159/current"
    cat >"$state/scenario" <<SCENARIO
# A Red Hat 5 server whose generation-50 instrumentation libraries are installed; its controller's
# storage holds VEX022 with the BIOS's rollback repository as an earlier update left it.
host rhel5
tuvo.installed 50
ipmi.installed system
bios.version A07
kestra.generation $generation
partition 1 VEX022 160
SCENARIO
    echo "================ $name (controller generation byte $generation)"
    local status=0
    "$top/sim/host/sandbox" --build "$build" --state "$state" --package /opt/pkg --package-extra "$extra" -- \
        bash -c 'set -u
            echo "== Pravik -i"; ./Pravik -i; echo "== exit status: $?"
            echo "== Pravik -u result.xml"; ./Pravik -u result.xml; rc=$?; echo "== exit status: $rc"
            echo "== reboot"; "$SIM_BUILD/sim/bin/simreboot"
            echo "== Pravik -i"; ./Pravik -i; echo "== exit status: $?"
            exit $rc' || status=$?
    if [ "$status" = 125 ]; then
        echo "demo: the sandbox could not start (see above); state kept in $state" >&2
        exit 1
    fi
    echo "== what the simulated server did (from $state/journal)"
    grep -E ' (bios [A-Z]|kestra op|kestra secure-copy done|marrel|reboot|tool (Ferrovan|hzm_installscript.sh|biosverify.bin|logger))' \
        "$state/journal" || true
    echo "== VEX022/159 on the controller's storage"
    (cd "$state/partitions/VEX022/159" && find . -type f | sort)
    echo
    return "$status"
}

overall=0
demo pre-tarn 15 || overall=$?
demo tarn 16 || overall=$?
exit "$overall"
