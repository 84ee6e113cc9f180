#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) over the project's own .cpp files.
# Usage: tools/check-tidy.sh [build folder] [file...]
#   The build folder (default: build) holds compile_commands.json; CMake writes it on
#   configure. Without files, every project .cpp that the build compiles is checked.
# Exits 0 when clang-tidy reports nothing, 1 on any warning or error.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
clang_tidy=${CLANG_TIDY:-clang-tidy-14}
build=${1:-build}
shift || true
[[ $build == /* ]] || build="$here/$build"
database="$build/compile_commands.json"
folders='app|board|cli|log|general|platform|sim|tests|bench|fuzz|tools|packaging'

command -v "$clang_tidy" >/dev/null || {
  echo "check-tidy: $clang_tidy not found (Debian package clang-tidy-14)" >&2
  exit 2
}
[[ -f $database ]] || {
  echo "check-tidy: no $database; configure the build first (cmake --preset default)" >&2
  exit 2
}

files=()
for file in "$@"; do
  # Findings are told apart by their absolute paths, so name every file that way.
  [[ $file == /* ]] && files+=("$file") || files+=("$PWD/$file")
done
if ((${#files[@]} == 0)); then
  # The database names every translation unit the build compiles: keep our own .cpp
  # files, not the sources CMake and Qt generate inside the build folder.
  mapfile -t files < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$database" |
    grep -E "^$here/($folders)/.*\.cpp$" | sort -u)
fi
((${#files[@]})) || { echo "check-tidy: no sources in $database"; exit 0; }

report=$(mktemp)
trap 'rm -f "$report"' EXIT
# Two at a time: the machines this runs on have two cores. GCC's warning flags in the
# database are not all known to clang; an unknown one is not a finding.
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P 2 "$clang_tidy" -p "$build" --quiet \
    --extra-arg=-Wno-unknown-warning-option >"$report" 2>/dev/null || true

# A finding counts when it lies in our own code. The analyzer also ends some paths inside
# library headers (Qt's single-shot timers delete themselves, which it cannot see);
# those are shown but are not ours to fix.
pattern=":[0-9]+:[0-9]+: (warning|error):"
findings=$(grep -cE "^$here/($folders)/[^:]*$pattern" "$report" || true)
elsewhere=$(grep -E "^[^ ][^:]*$pattern" "$report" | grep -cvE "^$here/($folders)/" || true)
if ((findings)); then
  cat "$report"
  echo
  echo "check-tidy: $findings findings in ${#files[@]} files ($elsewhere more in library headers)" >&2
  exit 1
fi
if ((elsewhere)); then
  cat "$report"
  echo
fi
echo "check-tidy: ${#files[@]} files clean ($elsewhere findings in library headers left aside)"
