#!/usr/bin/env bash
# Checks the sources against the committed .clang-format and .clang-tidy.
#
#   scripts/lint.sh               every C/C++ file for the format; the programs' and the
#                                 library's sources (biosupdate/, common/, Quorvex/src/) for
#                                 clang-tidy, in both builds (x86_64 and i386)
#   scripts/lint.sh FILE...       the same for the files named (run it on yours before landing)
#
# LINT_FLAVOURS="x86_64" limits clang-tidy to one build. Each build's compile_commands.json
# comes from its build directory (configured here first). Exits 1 on any finding.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
flavours=(${LINT_FLAVOURS:-x86_64 i386})
jobs=$(nproc); [ "$jobs" -le 8 ] || jobs=8

for tool in clang-format clang-tidy; do
  if ! command -v "$tool" >/dev/null; then
    echo "lint: $tool is not installed: run 'bash setup.sh' as root (sudo bash setup.sh from a user shell)" >&2
    exit 2
  fi
done

is_product() {
  case "$1" in
    biosupdate/*|common/*|Quorvex/src/*) return 0 ;;
    *) return 1 ;;
  esac
}

all_product_sources() {
  git ls-files -- 'biosupdate/*.cpp' 'common/*.cpp' 'Quorvex/src/*.cpp'
}

format_files=()
tidy_files=()
if [ $# -eq 0 ]; then
  mapfile -t format_files < <(git ls-files -- '*.c' '*.cpp' '*.h')
  mapfile -t tidy_files < <(all_product_sources)
else
  header=0
  for f in "$@"; do
    f=$(realpath --relative-to="$top" "$f")
    # A file deleted in the change being checked has nothing to check.
    [ -f "$f" ] || { echo "lint: skipping $f (no such file)"; continue; }
    case "$f" in
      *.c|*.cpp|*.h) format_files+=("$f") ;;
      *) continue ;;
    esac
    if is_product "$f"; then
      case "$f" in
        *.h) header=1 ;;
        *) tidy_files+=("$f") ;;
      esac
    fi
  done
  # A header is checked through the sources that include it: all of them.
  if [ "$header" = 1 ]; then
    mapfile -t tidy_files < <(all_product_sources)
  fi
fi

status=0

if [ ${#format_files[@]} -gt 0 ]; then
  unformatted=()
  for f in "${format_files[@]}"; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
  done
  if [ ${#unformatted[@]} -gt 0 ]; then
    echo "lint: clang-format: ${#unformatted[@]} file(s) differ from .clang-format; fix with:" >&2
    echo "  clang-format -i ${unformatted[*]}" >&2
    status=1
  else
    echo "lint: clang-format: ${#format_files[@]} file(s) formatted"
  fi
fi

if [ ${#tidy_files[@]} -gt 0 ]; then
  for flavour in "${flavours[@]}"; do
    db=$top/build/$flavour
    # Configure again, so that sources listed since the last build are in the database.
    bash "$top/scripts/build.sh" "$flavour" --configure-only
    # One log per source, so parallel runs do not mix their lines.
    logs=$db/clang-tidy
    rm -rf "$logs"
    mkdir -p "$logs"
    printf '%s\0' "${tidy_files[@]}" | xargs -0 -P "$jobs" -I{} sh -c '
      log="$2/$(printf %s "$3" | tr / _).log"
      clang-tidy -p "$1" --quiet --use-color=false "$3" >"$log" 2>&1 || mv "$log" "$log.failed"' \
      sh "$db" "$logs" {} || true
    failed=("$logs"/*.failed)
    if [ -e "${failed[0]}" ]; then
      grep -h -v -E '^[0-9]+ warnings? generated\.$' "${failed[@]}" >&2 || true
      echo "lint: clang-tidy ($flavour): findings above in ${#failed[@]} source(s) (.clang-tidy); fix them," \
           "or run 'clang-tidy -p build/$flavour --fix FILE' for the mechanical ones" >&2
      status=1
    else
      echo "lint: clang-tidy ($flavour): ${#tidy_files[@]} source(s) clean"
    fi
  done
fi

if [ "$status" = 0 ]; then
  echo "lint: ok"
fi
exit "$status"
