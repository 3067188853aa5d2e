#!/usr/bin/env bash
# Fails, naming the files, when a tracked C++ source is off .clang-format (clang-format 14).
# Fix with: clang-format-14 -i <file>
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format)
mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
if ! "$format" --dry-run -Werror "${files[@]}" 2> /tmp/quorvane-format.$$; then
  grep -o '^[^:]*' /tmp/quorvane-format.$$ | sort -u | sed 's/^/off .clang-format: /' >&2
  rm -f /tmp/quorvane-format.$$
  exit 1
fi
rm -f /tmp/quorvane-format.$$
echo "format-check: ${#files[@]} files follow .clang-format"
