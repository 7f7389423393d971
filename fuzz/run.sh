#!/usr/bin/env bash
# Runs the form-data decoder fuzz target for a bounded time on a copy of its seed corpus.
# Usage: fuzz/run.sh BUILD_DIR SECONDS   (BUILD_DIR configured with QUARNEL_FUZZ=ON, clang)
# Fails on any crash, leak, hang (10 s per input) or memory blow-up (2 GiB); the failing inputs
# are then kept in BUILD_DIR/fuzz-artifacts.
set -euo pipefail

BUILD_DIR=${1:?usage: run.sh BUILD_DIR SECONDS}
RUN_SECONDS=${2:?usage: run.sh BUILD_DIR SECONDS}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TARGET="$BUILD_DIR/bin/fuzz_decode"
if [[ ! -x "$TARGET" ]]; then
  echo "run.sh: $TARGET is missing; configure with clang and -DQUARNEL_FUZZ=ON and build it" >&2
  exit 2
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/fuzz_decode.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cp -r "$HERE/corpus/decode" "$WORK/corpus"
mkdir "$WORK/artifacts"

export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1"
Status=0
"$TARGET" -max_total_time="$RUN_SECONDS" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$WORK/artifacts/" -print_final_stats=1 "$WORK/corpus" || Status=$?

if [[ $Status -ne 0 || -n "$(ls -A "$WORK/artifacts")" ]]; then
  mkdir -p "$BUILD_DIR/fuzz-artifacts"
  cp "$WORK"/artifacts/* "$BUILD_DIR/fuzz-artifacts/" 2>/dev/null || true
  echo "run.sh: fuzz_decode failed (exit status $Status); inputs kept in $BUILD_DIR/fuzz-artifacts" >&2
  exit 1
fi
echo "run.sh: fuzz_decode ran $RUN_SECONDS s without a failure"
