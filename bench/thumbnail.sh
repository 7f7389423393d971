#!/usr/bin/env bash
# The 320-wide thumbnail of a 12-megapixel JPEG: Quarnel's thumbnail maker (bench_thumbnail, one
# process per thumbnail, as for ImageMagick) against ImageMagick's fast path,
# `convert -define jpeg:size=640x480 IN -thumbnail 320x OUT`, in turns, in one run. Then each
# one's file size and SSIM (bench/ssim.py, on luma) against a full-quality reference resize of
# the same photo (full decode, Lanczos, lossless PNG): Quarnel at the module's default quality 82
# and at 92, the quality ImageMagick takes over from the photo, and the reference itself encoded at
# 82, the ceiling of that quality; the colour planes' SSIM too. Each round also records the time of
# the maker's call within its process, the part the module runs. Last, the maker's time and peak
# memory with the widths 160,320,640 on the 12-megapixel photo and on a 48-megapixel one.
# The photos are drawn by ImageMagick on the first run (bench/photos.sh) and kept in
# BUILD_DIR/bench-photos. Builds nothing: BUILD_DIR must hold bin/bench_thumbnail.
#
#   bench/thumbnail.sh BUILD_DIR [ROUNDS]      (ROUNDS defaults to 30)
set -euo pipefail

BUILD=${1:?usage: thumbnail.sh BUILD_DIR [ROUNDS]}
ROUNDS=${2:-30}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
MAKER=$BUILD/bin/bench_thumbnail
[[ -x $MAKER ]] || { echo "thumbnail: $MAKER is missing; build the project first" >&2; exit 2; }
"$HERE/../scripts/setup.sh" python3-numpy python3-pil
SSIM=("/usr/bin/python3" "$HERE/ssim.py")

# shellcheck source=photos.sh
source "$HERE/photos.sh"
bench_photos "$BUILD"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

now_us() { echo $(( $(date +%s%N) / 1000 )); }
# Median, 10th and 90th percentile, least and most of the numbers on stdin, in ms.
summary() {
  sort -n | awk '{ v[NR] = $1 } END {
    printf "median %.1f ms, p10-p90 %.1f-%.1f, min-max %.1f-%.1f (n=%d)\n",
      v[int((NR + 1) / 2)], v[int(NR * 0.1) + 1], v[int(NR * 0.9)], v[1], v[NR], NR }'
}

echo "thumbnail: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), $ROUNDS rounds in turns" >&2
for Round in $(seq "$ROUNDS"); do
  Start=$(now_us)
  "$MAKER" "$PHOTO" "$WORK/quarnel-" 320 82 1 > "$WORK/call.txt"
  echo "$(( $(now_us) - Start ))" >> "$WORK/quarnel.us"
  awk '/call_ms/ { print $2 * 1000 }' "$WORK/call.txt" >> "$WORK/call.us"
  Start=$(now_us)
  convert -define jpeg:size=640x480 "$PHOTO" -thumbnail 320x "$WORK/imagemagick.jpg"
  echo "$(( $(now_us) - Start ))" >> "$WORK/imagemagick.us"
done
Ours=$(awk '{ print $1 / 1000 }' "$WORK/quarnel.us" | summary)
Call=$(awk '{ print $1 / 1000 }' "$WORK/call.us" | summary)
Theirs=$(awk '{ print $1 / 1000 }' "$WORK/imagemagick.us" | summary)
# The median of the rounds' ratios, ImageMagick's time over `$1`'s, with the least and most.
ratio() {
  paste "$WORK/imagemagick.us" "$1" | awk '{ print $1 / $2 }' | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.2fx (rounds %.2fx-%.2fx)", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

convert "$PHOTO" -filter Lanczos -resize 320x "$WORK/reference.png"
"$MAKER" "$PHOTO" "$WORK/quarnel92-" 320 92 1 > /dev/null
# The reference itself encoded at the default quality: the most SSIM a thumbnail at that quality
# can reach, whatever made its pixels.
convert "$WORK/reference.png" -quality 82 -sampling-factor 1x1 "$WORK/ceiling.jpg"
quality() {
  echo "$(stat -c %s "$1") bytes, $(identify -format %wx%h "$1"), SSIM $("${SSIM[@]}" "$1" "$WORK/reference.png")" \
    "(colour planes Cb Cr $("${SSIM[@]}" --colour "$1" "$WORK/reference.png"))"
}

echo "== 320-wide thumbnail of $(identify -format '%wx%h' "$PHOTO") ($(stat -c %s "$PHOTO") bytes), in turns"
echo "Quarnel bench_thumbnail process (q82): $Ours"
echo "  of which the maker's call: $Call"
echo "ImageMagick convert fast path: $Theirs"
echo "ImageMagick's time over Quarnel's process: $(ratio "$WORK/quarnel.us")"
echo "ImageMagick's time over the maker's call: $(ratio "$WORK/call.us")"
echo "== size and SSIM against $(identify -format %wx%h "$WORK/reference.png") Lanczos of the full decode"
echo "Quarnel q82: $(quality "$WORK/quarnel-320.jpg")"
echo "Quarnel q92: $(quality "$WORK/quarnel92-320.jpg")"
echo "ImageMagick (q$(identify -format %Q "$WORK/imagemagick.jpg")): $(quality "$WORK/imagemagick.jpg")"
echo "the reference itself at q82, 4:4:4: $(quality "$WORK/ceiling.jpg")"
echo "== the maker's peak memory with three widths (whole process, the photo's bytes included)"
for Case in "$PHOTO" "$LARGE"; do
  "$MAKER" "$Case" "$WORK/three-" 160,320,640 82 5 > "$WORK/three.txt"
  echo "$(identify -format '%wx%h' "$Case") ($(stat -c %s "$Case") bytes), 160,320,640:" \
    "$(awk '/call_ms/ { print $2 }' "$WORK/three.txt" | summary);" \
    "peak RSS $(awk '/peak_rss_kib/ { printf "%.1f MiB", $2 / 1024 }' "$WORK/three.txt")"
done
