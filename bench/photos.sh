# Sourced by the photo benchmarks: draws their test photos with ImageMagick on first use and keeps
# them in BUILD/bench-photos: photo12.jpg, 4000 x 3000 (plasma, softened, with sensor-like noise,
# a checkerboard, a circle and a line, quality 92, 4:2:0), and photo48.jpg, the same at 8000 x 6000.
# Sets PHOTO and LARGE.
bench_photos() {
  local Dir=$1/bench-photos
  PHOTO=$Dir/photo12.jpg
  LARGE=$Dir/photo48.jpg
  mkdir -p "$Dir"
  if [[ ! -s $PHOTO ]]; then
    echo "bench: drawing the 12-megapixel photo" >&2
    convert -seed 7 -size 4000x3000 plasma:fractal -blur 0x4 -attenuate 0.15 +noise Gaussian \
      \( -size 900x900 pattern:checkerboard -scale 400% -crop 900x900+0+0 \) \
      -geometry +2700+300 -composite -fill none -stroke white -strokewidth 12 \
      -draw "circle 1200,1500 1900,2100" -stroke black -strokewidth 8 \
      -draw "line 100,2800 3900,1900" -quality 92 -sampling-factor 2x2 "jpg:$PHOTO.tmp"
    mv "$PHOTO.tmp" "$PHOTO"
  fi
  if [[ ! -s $LARGE ]]; then
    convert "$PHOTO" -resize 8000x6000 -quality 92 -sampling-factor 2x2 "jpg:$LARGE.tmp"
    mv "$LARGE.tmp" "$LARGE"
  fi
}
