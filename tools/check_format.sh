#!/usr/bin/env bash
# Fails, naming each file, when a C++ file differs from .clang-format. With no arguments it checks every
# C++ file git tracks in src/, tests/, bench/ and fuzz/ (the fixture that must fail is left out).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' \
    'bench/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp' | grep -v '^tests/fixtures/format/')
fi
if ! clang-format --dry-run --Werror "${files[@]}" 2>/tmp/clang-format-check.$$; then
  echo "[format] these files differ from .clang-format (run: clang-format -i FILE):" >&2
  grep -E ': (warning|error):' /tmp/clang-format-check.$$ | cut -d: -f1 | sort -u | sed 's/^/  /' >&2
  rm -f /tmp/clang-format-check.$$
  exit 1
fi
rm -f /tmp/clang-format-check.$$
echo "[format] ${#files[@]} files match .clang-format"
