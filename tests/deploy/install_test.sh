#!/usr/bin/env bash
# The tree that `cmake --install` makes works from wherever it lies: installed into one
# temporary prefix and moved to another, the host finds its libraries and its default module
# from its own location and serves a photo.
# Usage: install_test.sh BUILD_DIR STORE_DIR (STORE_DIR: the store of the build's quarnel.so)
. "$(dirname "$0")/lib.sh"
build=$1 store=$2

cmake --install "$build" --prefix "$SCRATCH/first" --component Runtime >"$SCRATCH/installed"
if grep -v "$SCRATCH/first/" "$SCRATCH/installed" | grep -q 'Installing\|Up-to-date'; then
  cat "$SCRATCH/installed" >&2
  fail "cmake --install wrote outside its prefix"
fi
mv "$SCRATCH/first" "$SCRATCH/moved"
[ ! -e "$SCRATCH/moved/include" ] || fail "the Runtime component installed the headers"
cmake --install "$build" --prefix "$SCRATCH/dev" --component Development >/dev/null
[ -f "$SCRATCH/dev/include/quarnel/hostapi/ResourceAPI.h" ] || fail "no host contract headers"

mkdir -p "$store"
item="install-test-$$"
trap 'rm -f "$store/$item.jpg" "$store/raw_$item.jpg"; cleanup' EXIT
head -c 30000 /dev/urandom >"$SCRATCH/photo.jpg"

start_host env -u LD_LIBRARY_PATH "$SCRATCH/moved/bin/quarnel-host"
grep -q "loaded module $SCRATCH/moved/lib.*/quarnel/modules/quarnel.so" "$SCRATCH/host.log" ||
  fail "the host did not load the installed module"
expect_eq upload 200 "$(status -F "photo=@$SCRATCH/photo.jpg;type=image/jpeg" "$HOST_URL/images/$item/photo")"
expect_eq download 200 "$(status "$HOST_URL/images/$item/photo")"
cmp -s "$SCRATCH/body" "$SCRATCH/photo.jpg" || fail "the photo came back changed"
stop_host
echo "install_test: 1 passed, 0 failed"
