#!/usr/bin/env bash
# Builds Quarnel (release), makes the photo store directory and serves the module on
# http://127.0.0.1:8080. Extra arguments go to quarnel-host (see --help).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release

store=$(./scripts/store-path.sh build/release)
mkdir -p "$store"
echo "run: photos are stored in $store" >&2
exec build/release/bin/quarnel-host --listen 127.0.0.1:8080 "$@"
