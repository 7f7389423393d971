#!/usr/bin/env bash
# Formats the tracked C++ files with the repository's .clang-format; with --check, changes
# nothing and fails, naming each file and line, when any file is not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=(-i)
if [ "${1:-}" = "--check" ]; then mode=(--dry-run -Werror); fi

# Tracked files in a checkout; every C++ file outside build/ in a tree without git.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z -- '*.cpp' '*.h'
else
  find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -type f -print0
fi | xargs -0 -r -n 16 -P "$(nproc)" clang-format "${mode[@]}"
