#!/usr/bin/env bash
# Prints the photo store directory of a build: the images directory under the QUARNEL_ROOT_PATH
# its CMake cache holds. Fails, saying so, when the build has not been configured.
#
#   scripts/store-path.sh [BUILD_DIR]    # BUILD_DIR defaults to build/release
set -euo pipefail
Cache="${1:-$(dirname "$0")/../build/release}/CMakeCache.txt"
Root=$(sed -n 's/^QUARNEL_ROOT_PATH:PATH=//p' "$Cache" 2>/dev/null || true)
[ -n "$Root" ] || { echo "store-path: no QUARNEL_ROOT_PATH in $Cache; configure the build first" >&2; exit 2; }
echo "$Root/images"
