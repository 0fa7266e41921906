#!/usr/bin/env bash
# Checks that every tracked C and C++ source follows .clang-format; lists the files that do not.
# With --fix, formats them in place instead. Called by scripts/test.sh.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

format="${CLANG_FORMAT:-clang-format}"
if ! command -v "$format" >/dev/null; then
  echo "format-check: $format is missing" >&2
  exit 1
fi

mapfile -d '' files < <(git ls-files -z -- '*.c' '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  "$format" -i "${files[@]}"
  exit 0
fi

bad=0
for file in "${files[@]}"; do
  if ! "$format" --dry-run -Werror "$file" >/dev/null 2>&1; then
    echo "format-check: $file differs from .clang-format (scripts/format-check.sh --fix)"
    bad=1
  fi
done
exit "$bad"
