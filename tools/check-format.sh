#!/usr/bin/env bash
# Checks that the project's own C and C++ sources follow .clang-format.
# Usage: tools/check-format.sh [--fix] [file...]
#   Without files it checks every *.h, *.cpp and *.c under the project's source folders.
#   --fix rewrites the files in place instead of reporting them.
# Exits 0 when every file is formatted, 1 when at least one is not.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
clang_format=${CLANG_FORMAT:-clang-format-14}
folders=(app board cli log general platform sim tests bench fuzz tools packaging)

fix=0
if [[ ${1:-} == --fix ]]; then
  fix=1
  shift
fi

command -v "$clang_format" >/dev/null || {
  echo "check-format: $clang_format not found (Debian package clang-format-14)" >&2
  exit 2
}

cd "$here"
files=("$@")
if ((${#files[@]} == 0)); then
  existing=()
  for folder in "${folders[@]}"; do
    [[ -d $folder ]] && existing+=("$folder")
  done
  mapfile -t files < <(find "${existing[@]}" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) | sort)
fi
((${#files[@]})) || { echo "check-format: no sources"; exit 0; }

if ((fix)); then
  "$clang_format" -i --style=file "${files[@]}"
  echo "check-format: formatted ${#files[@]} files"
  exit 0
fi

# --dry-run prints one warning per place that would change; count the files, not the
# places, so that the summary says how much there is to do.
report=$(mktemp)
trap 'rm -f "$report"' EXIT
bad=()
for file in "${files[@]}"; do
  if ! "$clang_format" --dry-run --Werror --style=file "$file" 2>"$report"; then
    bad+=("$file")
    head -n 12 "$report" >&2
  fi
done

if ((${#bad[@]})); then
  echo >&2
  echo "check-format: ${#bad[@]} of ${#files[@]} files are not formatted:" >&2
  printf '  %s\n' "${bad[@]}" >&2
  echo "Run tools/check-format.sh --fix to format them." >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
