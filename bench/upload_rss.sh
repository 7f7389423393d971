#!/usr/bin/env bash
# Whether the host gives back the memory of a burst of uploads. For each shape it starts a fresh
# release host (its default threads and save pool) with the test-store module, uploads UPLOADS
# random photos with curl in batches of 500, and prints the resident set (VmRSS) at the start,
# after each batch with the batch's peak (VmHWM, reset before each batch), the peak of the whole
# run and 10 s after the last upload. Shapes: 1 MiB photos one at
# a time (one keep-alive connection), 8 MiB photos 16 at a time. Checks, per shape: 10 s after the
# last upload RSS is within start + 32 MiB, and after the first batch (the warm-up) no later
# batch leaves RSS more than 8 MiB above the warm-up's.
# Builds nothing: BUILD_DIR must hold bin/quarnel-host and bin/quarnel-teststore.so.
#
#   bench/upload_rss.sh [BUILD_DIR]         (BUILD_DIR defaults to build/release)
#
# Environment, defaults in brackets: UPLOADS [1500] per shape, a multiple of 500;
# SHAPES ["1m:1 8m:16"] (photo MiB:uploads at a time); HOST_ARGS [] extra host options.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=host.sh
source "$HERE/host.sh"
BUILD=$(cd "${1:-$HERE/../build/release}" && pwd)
UPLOADS=${UPLOADS:-1500}
SHAPES=${SHAPES:-"1m:1 8m:16"}
HOST_ARGS=${HOST_ARGS:-}
BATCH=500
ITEMS=32
SETTLE=10
HOST_BIN=$BUILD/bin/quarnel-host
MODULE=$BUILD/bin/quarnel-teststore.so
# The test-store module keeps its photos here; the script removes only the files it wrote.
STORE=$BUILD/teststore/images

for File in "$HOST_BIN" "$MODULE"; do
  [[ -e $File ]] || { echo "upload_rss: $File is missing; build the project first" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "upload_rss: curl is missing" >&2; exit 2; }
((UPLOADS >= 2 * BATCH && UPLOADS % BATCH == 0)) ||
  { echo "upload_rss: UPLOADS must be a multiple of $BATCH, at least $((2 * BATCH))" >&2; exit 2; }

WORK=$(mktemp -d)
HOST_PID=
stop_host() {
  if [[ -n $HOST_PID ]]; then kill "$HOST_PID" 2>/dev/null || true; wait "$HOST_PID" 2>/dev/null || true; fi
  HOST_PID=
}
cleanup() {
  stop_host
  rm -f "$STORE"/upload-rss-*.jpg "$STORE"/raw_upload-rss-*.jpg
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$STORE"
FAILED=0

# CPU time of the host so far, in clock ticks (utime + stime, fields 14 and 15).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$HOST_PID/stat"; }
kib() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$HOST_PID/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

start_host() {
  # shellcheck disable=SC2086
  "$HOST_BIN" --listen 127.0.0.1:0 --module "$MODULE" $HOST_ARGS > "$WORK/host.out" 2> "$WORK/host.err" &
  HOST_PID=$!
  wait_for_host upload_rss
}

# One batch of uploads, AT_ONCE at a time, to the items upload-rss-<n % ITEMS>; every answer 200.
upload_batch() {
  local First=$1 AtOnce=$2 N
  # Each upload its own group of options: curl's parallel transfers do not share one form.
  for ((N = First; N < First + BATCH; ++N)); do
    ((N > First)) && echo next
    printf 'url = "%s/images/upload-rss-%d/photo"\noutput = "/dev/null"\n' "$URL" $((N % ITEMS))
    printf 'form = "photo=@%s;type=image/jpeg"\nwrite-out = "%%{http_code}\\n"\n' "$WORK/photo.jpg"
  done > "$WORK/batch.cfg"
  local Parallel=()
  ((AtOnce > 1)) && Parallel=(--parallel --parallel-max "$AtOnce")
  curl -sS --no-progress-meter "${Parallel[@]}" -K "$WORK/batch.cfg" > "$WORK/codes" || true
  local Good
  Good=$(grep -c '^200$' "$WORK/codes" || true)
  ((Good == BATCH)) || { echo "CHECK FAILED: $((BATCH - Good)) of $BATCH uploads not answered 200" >&2; FAILED=1; }
}

for Shape in $SHAPES; do
  Size=${Shape%%:*}
  AtOnce=${Shape#*:}
  head -c $((${Size%m} * 1024 * 1024)) /dev/urandom > "$WORK/photo.jpg"
  start_host
  sleep 1
  Start=$(kib VmRSS)
  echo "$Size photos, $AtOnce at a time, $UPLOADS uploads:"
  echo "  start:                   $(mib "$Start")"
  Began=$(date +%s.%N)
  CpuBefore=$(cpu_ticks)
  Samples=()
  Peak=0
  for ((Done = 0; Done < UPLOADS; Done += BATCH)); do
    # 5 resets the peak resident set to the current one.
    echo 5 > "/proc/$HOST_PID/clear_refs"
    upload_batch "$Done" "$AtOnce"
    Samples+=("$(kib VmRSS)")
    BatchPeak=$(kib VmHWM)
    ((BatchPeak > Peak)) && Peak=$BatchPeak
    printf '  after %5d uploads:     %s (peak of the batch %s)\n' $((Done + BATCH)) "$(mib "${Samples[-1]}")" "$(mib "$BatchPeak")"
  done
  Seconds=$(awk -v b="$Began" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - b }')
  CpuMs=$(awk -v t="$(($(cpu_ticks) - CpuBefore))" -v hz="$(getconf CLK_TCK)" -v n="$UPLOADS" \
    'BEGIN { printf "%.2f", t / hz * 1000 / n }')
  sleep "$SETTLE"
  Settled=$(kib VmRSS)
  echo "  peak:                    $(mib "$Peak")"
  echo "  ${SETTLE} s after the last:     $(mib "$Settled") (uploads took $Seconds s, host CPU $CpuMs ms an upload)"
  Bound=$((Start + 32 * 1024))
  if ((Settled > Bound)); then
    echo "CHECK FAILED: $Size: $(mib "$Settled") ${SETTLE} s after the last upload, above start + 32 MiB ($(mib "$Bound"))" >&2
    FAILED=1
  fi
  for ((I = 1; I < ${#Samples[@]}; ++I)); do
    Growth=$((Samples[I] - Samples[0]))
    if ((Growth > 8 * 1024)); then
      echo "CHECK FAILED: $Size: $(mib "$Growth") more after $(((I + 1) * BATCH)) uploads than after the warm-up of $BATCH" >&2
      FAILED=1
    fi
  done
  cmp -s "$WORK/photo.jpg" "$STORE/upload-rss-0.jpg" || { echo "CHECK FAILED: $Size: the stored photo differs" >&2; FAILED=1; }
  stop_host
  rm -f "$STORE"/upload-rss-*.jpg "$STORE"/raw_upload-rss-*.jpg
done

if ((FAILED)); then
  echo "upload_rss: FAIL (see CHECK FAILED above)" >&2
  exit 1
fi
echo "upload_rss: ok"
