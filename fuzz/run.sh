#!/usr/bin/env bash
# Runs the fuzz targets for a bounded time in all, each on a copy of its seed corpus: the
# form-data decoder (fuzz_decode, corpus/decode), the host's request reading (fuzz_request,
# corpus/request), its answer rules (fuzz_answer, corpus/answer) and the photo code (fuzz_photo,
# corpus/photo), the time split between them.
# Usage: fuzz/run.sh BUILD_DIR SECONDS   (BUILD_DIR configured with QUARNEL_FUZZ=ON, clang)
# Fails on any crash, leak, hang (10 s per input) or memory blow-up (2 GiB); the failing inputs
# are then kept in BUILD_DIR/fuzz-artifacts.
set -euo pipefail

BUILD_DIR=${1:?usage: run.sh BUILD_DIR SECONDS}
RUN_SECONDS=${2:?usage: run.sh BUILD_DIR SECONDS}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TARGETS=(decode request answer photo)
EACH=$(( RUN_SECONDS / ${#TARGETS[@]} ))
(( EACH >= 1 )) || EACH=1

export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1"
for NAME in "${TARGETS[@]}"; do
  TARGET="$BUILD_DIR/bin/fuzz_$NAME"
  if [[ ! -x "$TARGET" ]]; then
    echo "run.sh: $TARGET is missing; configure with clang and -DQUARNEL_FUZZ=ON and build it" >&2
    exit 2
  fi
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/fuzz_$NAME.XXXXXX")
  cp -r "$HERE/corpus/$NAME" "$WORK/corpus"
  mkdir "$WORK/artifacts"
  Status=0
  "$TARGET" -max_total_time="$EACH" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$WORK/artifacts/" -print_final_stats=1 "$WORK/corpus" || Status=$?
  if [[ $Status -ne 0 || -n "$(ls -A "$WORK/artifacts")" ]]; then
    mkdir -p "$BUILD_DIR/fuzz-artifacts"
    cp "$WORK"/artifacts/* "$BUILD_DIR/fuzz-artifacts/" 2>/dev/null || true
    rm -rf "$WORK"
    echo "run.sh: fuzz_$NAME failed (exit status $Status); inputs kept in $BUILD_DIR/fuzz-artifacts" >&2
    exit 1
  fi
  rm -rf "$WORK"
  echo "run.sh: fuzz_$NAME ran $EACH s without a failure"
done
