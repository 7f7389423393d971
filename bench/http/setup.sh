#!/usr/bin/env bash
# Installs what the load benchmark needs beside the build's own packages: wrk (the load
# generator) and nginx-light (the server it is compared against), from Debian. The benchmark
# starts nginx itself on a loopback address with its own configuration; the package's service
# is not needed.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec ./scripts/setup.sh wrk nginx-light
