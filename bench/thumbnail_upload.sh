#!/usr/bin/env bash
# Uploads with and without thumbnails, same machine, same run: the built host with the test-store
# module on a loopback port takes UPLOADS uploads of the 12-megapixel photo (bench/photos.sh),
# 4 curl clients at a time, once plain and once with --widths 160,320,640, in turns for ROUNDS
# rounds, a fresh host each time. Prints the uploads a second of each and their ratio per round,
# each host's peak resident set (VmHWM) and its processor time an upload. Then one upload of the
# 48-megapixel photo with the three widths, whose peak is set against 2.2 x body + 32 MiB (the
# bound of a plain upload) plus a decode budget of 32 MiB. Builds nothing: BUILD_DIR must hold
# bin/quarnel-host and bin/quarnel-teststore.so.
#
#   bench/thumbnail_upload.sh BUILD_DIR [UPLOADS] [ROUNDS]     (defaults 40 and 3)
set -euo pipefail

BUILD=${1:?usage: thumbnail_upload.sh BUILD_DIR [UPLOADS] [ROUNDS]}
UPLOADS=${2:-40}
ROUNDS=${3:-3}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
HOST_BIN=$BUILD/bin/quarnel-host
MODULE=$BUILD/bin/quarnel-teststore.so
STORE=$BUILD/teststore/images
PREFIX=thumbnail-upload-bench
for File in "$HOST_BIN" "$MODULE"; do
  [[ -e $File ]] || { echo "thumbnail_upload: $File is missing; build the project first" >&2; exit 2; }
done
# shellcheck source=photos.sh
source "$HERE/photos.sh"
# shellcheck source=host.sh
source "$HERE/host.sh"
bench_photos "$BUILD"

WORK=$(mktemp -d)
HOST_PID=
stop_host() {
  if [[ -n $HOST_PID ]]; then kill "$HOST_PID" 2>/dev/null || true; wait "$HOST_PID" 2>/dev/null || true; fi
  HOST_PID=
}
clean_store() { rm -f "$STORE"/$PREFIX-* "$STORE"/raw_$PREFIX-* "$STORE"/thumbnails/w*/$PREFIX-*; }
cleanup() { stop_host; clean_store; rm -rf "$WORK"; }
trap cleanup EXIT
mkdir -p "$STORE"

# Starts the host with the options given; sets URL.
start_host() {
  : > "$WORK/host.out"
  "$HOST_BIN" --listen 127.0.0.1:0 --threads 2 --max-body $((256 * 1024 * 1024)) \
    --access-log /dev/null --module "$MODULE" "$@" > "$WORK/host.out" 2> "$WORK/host.err" &
  HOST_PID=$!
  wait_for_host thumbnail_upload
}
hwm_mib() { awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$HOST_PID/status"; }
# The host's processor time so far (user and system), in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$HOST_PID/stat"; }
TICK=$(getconf CLK_TCK)
# The host's processor time an upload, in ms, since `$1` ticks.
cpu_ms() { awk -v a="$1" -v b="$(cpu_ticks)" -v n="$UPLOADS" -v t="$TICK" 'BEGIN { printf "%.1f", (b - a) * 1000 / t / n }'; }

# UPLOADS uploads of `$1`, 4 at a time; prints the uploads a second.
upload_rate() {
  local Start End
  Start=$(date +%s%N)
  seq "$UPLOADS" | xargs -P 4 -I{} curl -sS -o /dev/null -w '%{http_code}\n' \
    -F "photo=@$1;type=image/jpeg" "$URL/images/$PREFIX-{}/photo" > "$WORK/statuses"
  End=$(date +%s%N)
  if grep -vqx 200 "$WORK/statuses"; then
    echo "thumbnail_upload: an upload failed: $(sort | uniq -c < "$WORK/statuses")" >&2
    exit 1
  fi
  awk -v n="$UPLOADS" -v ns=$((End - Start)) 'BEGIN { printf "%.2f", n / (ns / 1e9) }'
}

echo "thumbnail_upload: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg);" \
  "$UPLOADS uploads of $(stat -c %s "$PHOTO") bytes a run, 4 clients, $ROUNDS rounds"
for Round in $(seq "$ROUNDS"); do
  start_host
  Start=$(cpu_ticks)
  Plain=$(upload_rate "$PHOTO"); PlainPeak=$(hwm_mib); PlainCpu=$(cpu_ms "$Start")
  stop_host; clean_store
  start_host --widths 160,320,640
  Start=$(cpu_ticks)
  Widths=$(upload_rate "$PHOTO"); WidthsPeak=$(hwm_mib); WidthsCpu=$(cpu_ms "$Start")
  [[ -s $STORE/thumbnails/w320/$PREFIX-1.jpg ]] || { echo "thumbnail_upload: no thumbnail was made" >&2; exit 1; }
  stop_host; clean_store
  echo "round $Round: plain $Plain uploads/s (peak $PlainPeak MiB, CPU $PlainCpu ms an upload)," \
    "with three widths $Widths uploads/s (peak $WidthsPeak MiB, CPU $WidthsCpu ms an upload):" \
    "$(awk -v a="$Widths" -v b="$Plain" 'BEGIN { printf "%.2f", a / b }')x"
done

start_host --widths 160,320,640
Status=$(curl -sS -o /dev/null -w '%{http_code}' -F "photo=@$LARGE;type=image/jpeg" "$URL/images/$PREFIX-large/photo")
[[ $Status == 200 ]] || { echo "thumbnail_upload: the large upload answered $Status" >&2; exit 1; }
Body=$(stat -c %s "$STORE/raw_$PREFIX-large.jpg")
Peak=$(hwm_mib)
Bound=$(awk -v b="$Body" 'BEGIN { printf "%.1f", (b * 2.2 + 64 * 1048576) / 1048576 }')
echo "48 MP upload with three widths: body $(awk -v b="$Body" 'BEGIN { printf "%.1f", b / 1048576 }') MiB," \
  "peak $Peak MiB, bound 2.2 x body + 32 MiB + 32 MiB decode budget = $Bound MiB"
awk -v p="$Peak" -v b="$Bound" 'BEGIN { exit !(p <= b) }' || { echo "thumbnail_upload: FAIL, over the bound" >&2; exit 1; }
