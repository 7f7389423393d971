#!/usr/bin/env bash
# Builds the Debian package build/package/quarnel_<version>_<arch>.deb: the host, the platform
# libraries and the quarnel module for prefix /usr with the store in /var/lib/quarnel, the
# systemd unit, /etc/default/quarnel and the logrotate rule. Prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake --preset package >/dev/null
cmake --build --preset package -j "${QUARNEL_JOBS:-$(nproc)}" >&2
rm -f build/package/quarnel_*.deb
cpack --preset package >&2
ls "$PWD"/build/package/quarnel_*.deb
