#!/usr/bin/env bash
# Configures and builds one flavour: x86_64 (native), i386 (the product's target) or asan.
#   scripts/build.sh [flavour] [--configure-only]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-x86_64}
configure_only=${2:-}
case "$flavour" in
  x86_64) extra=() ;;
  i386)   extra=(-DCMAKE_TOOLCHAIN_FILE="$top/cmake/i386.cmake") ;;
  asan)   extra=(-DBIOSUPDATE_SANITIZE=ON) ;;
  *) echo "build.sh: unknown flavour '$flavour' (x86_64, i386, asan)" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$top/build/$flavour" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
[ "$configure_only" != --configure-only ] || exit 0
# The machine is shared: at most 8 compile jobs.
jobs=$(nproc); [ "$jobs" -le 8 ] || jobs=8
cmake --build "$top/build/$flavour" -j"$jobs"
