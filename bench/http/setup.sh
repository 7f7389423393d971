#!/usr/bin/env bash
# Installs what the load benchmark needs beside the build's own packages: wrk (the load
# generator) and nginx-light (the server it is compared against), from Debian.
set -euo pipefail
cd "$(dirname "$0")/../.."
./scripts/setup.sh

PACKAGES=(wrk nginx-light)
missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  echo "bench setup: installing ${missing[*]}" >&2
  "${sudo[@]}" apt-get update
  # The benchmark starts nginx itself on a loopback address with its own configuration; the
  # package's service is not needed.
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi
