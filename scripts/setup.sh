#!/usr/bin/env bash
# Installs the Debian 12 packages Quarnel builds and tests with, when any is missing.
# Arguments name further Debian packages to install with them (the load benchmark's, say).
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ clang clang-format libclang-rt-14-dev llvm
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libboost-program-options1.81-dev
  nlohmann-json3-dev libspdlog-dev
  # the photo code: JPEG decode and encode, and the thumbnails' resample
  libturbojpeg0-dev libstb-dev
  # the judges of the photo tests and the thumbnail benchmark
  libimage-exiftool-perl imagemagick
  pkg-config libsystemd-dev prometheus-cpp-dev libssl-dev
  curl ca-certificates python3
  glusterfs-server glusterfs-client haproxy
  # the file system in user space of the stalling-store test
  libfuse3-dev fuse3
  # the Debian package, the service unit and the real-browser test
  dpkg-dev file lintian systemd logrotate chromium
  "$@"
)
# node and npm from Debian unless a node is there already (playwright-core comes from npm).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then PACKAGES+=(nodejs npm); fi

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  echo "setup: installing ${missing[*]}" >&2
  "${sudo[@]}" apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi
