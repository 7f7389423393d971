#!/usr/bin/env bash
# Checks the formatting of the C++ sources, builds and runs the whole test suite twice: in
# the release build and in the sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer),
# then fuzzes the form decoder, the host's request reading, its answer rules and the photo code
# (the time split between them).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
jobs=$(nproc)

echo "== format (fix with ./scripts/format.sh)" >&2
./scripts/format.sh --check

if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/fuse ]; then
  echo "== the cluster test (label cluster, release only) is skipped: it needs root and /dev/fuse" >&2
fi

for preset in release asan; do
  echo "== $preset: build" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test" >&2
  ctest --preset "$preset" -j "$jobs"
done

echo "== asan: fuzz the form decoder, the request reading, the answer rules and the photo code" >&2
./fuzz/run.sh build/asan "${QUARNEL_FUZZ_SECONDS:-60}"
echo "== all tests passed" >&2
