#!/usr/bin/env bash
# Sets up the machine, builds both flavours, checks the sources (scripts/lint.sh) and
# runs every test; the native build runs every test once more, unit tests and
# end-to-end scenarios alike, with the programs, the stand-ins and the tests built
# under AddressSanitizer and UndefinedBehaviorSanitizer. Each step prints its time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc); [ "$jobs" -le 8 ] || jobs=8

step_start=$SECONDS
took() {
  echo "== $1: $((SECONDS - step_start)) s"
  step_start=$SECONDS
}

bash "$top/setup.sh"
for flavour in x86_64 i386 asan; do
  bash "$top/scripts/build.sh" "$flavour"
  took "build $flavour"
done
# Unit tests run in a shuffled order (the seed is printed), so none leans on another's leftovers.
export GTEST_SHUFFLE=1
status=0
echo "== lint"
bash "$top/scripts/lint.sh" || status=1
took "lint"
for flavour in x86_64 i386; do
  echo "== tests: $flavour"
  (cd "$top/build/$flavour" && ctest --output-on-failure -j"$jobs") || status=1
  took "tests $flavour"
done
echo "== tests: asan"
(cd "$top/build/asan" && ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$jobs") || status=1
took "tests asan"
echo "== total: $SECONDS s"
exit $status
