#!/usr/bin/env bash
# Peak memory of one large photo upload. Starts the built host on a loopback port with the
# test-store module, uploads a random photo of SIZE_MB MiB with curl -F, and compares the host's
# peak resident set (VmHWM) after the upload with 2.2 x body + 32 MiB: the host holds the body
# once and the decoder copies the photo part once, everything else must stay small.
# Builds nothing: BUILD_DIR must hold bin/quarnel-host and bin/quarnel-teststore.so.
#
#   bench/upload_memory.sh BUILD_DIR [SIZE_MB]      (SIZE_MB defaults to 100)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=host.sh
source "$HERE/host.sh"

BUILD=${1:?usage: upload_memory.sh BUILD_DIR [SIZE_MB]}
SIZE_MB=${2:-100}
HOST_BIN=$BUILD/bin/quarnel-host
MODULE=$BUILD/bin/quarnel-teststore.so
# The test-store module keeps its photos here; the script removes only the files it wrote.
STORE=$BUILD/teststore/images
ITEM=upload-memory-bench

for File in "$HOST_BIN" "$MODULE"; do
  [[ -e $File ]] || { echo "upload_memory: $File is missing; build the project first" >&2; exit 2; }
done

WORK=$(mktemp -d)
HOST_PID=
cleanup() {
  if [[ -n $HOST_PID ]]; then kill "$HOST_PID" 2>/dev/null || true; wait "$HOST_PID" 2>/dev/null || true; fi
  rm -f "$STORE/$ITEM.jpg" "$STORE/raw_$ITEM.jpg"
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$STORE"
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom > "$WORK/photo.jpg"

"$HOST_BIN" --listen 127.0.0.1:0 --threads 1 --max-body $(((SIZE_MB + 1) * 1024 * 1024)) \
  --module "$MODULE" > "$WORK/host.out" 2> "$WORK/host.err" &
HOST_PID=$!

wait_for_host upload_memory

hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$HOST_PID/status"; }

BEFORE=$(hwm_kib)
STATUS=$(curl -sS -o "$WORK/answer" -w '%{http_code}' \
  -F "photo=@$WORK/photo.jpg;type=image/jpeg" "$URL/images/$ITEM/photo")
AFTER=$(hwm_kib)
if [[ $STATUS != 2* ]]; then
  echo "upload_memory: the upload answered $STATUS: $(cat "$WORK/answer")" >&2
  exit 1
fi
cmp -s "$WORK/photo.jpg" "$STORE/$ITEM.jpg" || { echo "upload_memory: the stored photo differs" >&2; exit 1; }

BODY=$(stat -c %s "$STORE/raw_$ITEM.jpg")
LIMIT_KIB=$(((BODY * 22 / 10 + 32 * 1024 * 1024) / 1024))
echo "body:             $BODY bytes ($((BODY / 1024)) KiB)"
echo "VmHWM before:     $BEFORE KiB"
echo "VmHWM after:      $AFTER KiB ($(awk -v a="$AFTER" -v b="$BODY" 'BEGIN { printf "%.2f", a * 1024 / b }') x body)"
echo "limit:            $LIMIT_KIB KiB (2.2 x body + 32 MiB)"
if ((AFTER > LIMIT_KIB)); then
  echo "upload_memory: FAIL, peak over the limit by $((AFTER - LIMIT_KIB)) KiB" >&2
  exit 1
fi
echo "upload_memory: ok"
