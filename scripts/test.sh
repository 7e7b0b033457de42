#!/usr/bin/env bash
# Sets up the machine, builds both flavours, checks the sources (scripts/lint.sh) and
# runs every test; the native unit tests run once more under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/setup.sh"
jobs=$(nproc); [ "$jobs" -le 8 ] || jobs=8
for flavour in x86_64 i386 asan; do
  bash "$top/scripts/build.sh" "$flavour"
done
# Unit tests run in a shuffled order (the seed is printed), so none leans on another's leftovers.
export GTEST_SHUFFLE=1
status=0
echo "== lint"
bash "$top/scripts/lint.sh" || status=1
for flavour in x86_64 i386; do
  echo "== tests: $flavour"
  (cd "$top/build/$flavour" && ctest --output-on-failure -j"$jobs") || status=1
done
echo "== unit tests: asan"
(cd "$top/build/asan" && ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$jobs" -L unit) || status=1
exit $status
