#!/usr/bin/env bash
# Figures of the cluster (scripts/cluster.sh up) against one host on the local disk, driven by
# wrk with the scripts of bench/http: a 256 KB photo saved by one client (the latency of a
# durable save), saved by CONNECTIONS clients and read by CONNECTIONS clients, each through
# the balancer, through one cluster host alone, and through a host whose store is a directory
# on the local disk. Every answer must be a 200. Results: docs/scaling.md.
#
#   scripts/cluster.sh up && bench/cluster.sh [BUILD_DIR]    # BUILD_DIR defaults to build/release
#
# Settings, from the environment: DURATION [10] s per run, CONNECTIONS [16], LOAD_THREADS [4],
# QUARNEL_CLUSTER_NET [127.0.0] as for cluster.sh, LOCAL_ADDR [127.0.0.30], PORT [8080].
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-$HERE/../build/release}" && pwd)
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-16}
LOAD_THREADS=${LOAD_THREADS:-4}
NET=${QUARNEL_CLUSTER_NET:-127.0.0}
LOCAL_ADDR=${LOCAL_ADDR:-127.0.0.30}
PORT=${PORT:-8080}
BOUNDARY=----QuarnelClusterBench7MA4YWxkTrZu0gW

STORE="$("$HERE/../scripts/store-path.sh" "$BUILD")"
for Tool in wrk curl unshare; do
  command -v "$Tool" >/dev/null || { echo "bench: $Tool is missing (bench/http/setup.sh)" >&2; exit 2; }
done
curl -sf -o /dev/null "http://$NET.10:$PORT/health" ||
  { echo "bench: no cluster on $NET.10:$PORT (scripts/cluster.sh up)" >&2; exit 2; }

WORK=$(mktemp -d)
LOCAL_PID=
cleanup() {
  if [[ -n $LOCAL_PID ]]; then
    kill "$LOCAL_PID" 2>/dev/null || true
    wait "$LOCAL_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# The local host: the same module, its store a fresh directory on the local disk.
mkdir -p "$WORK/store" "$STORE"
unshare --mount --propagation private sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh \
  "$WORK/store" "$STORE" "$BUILD/bin/quarnel-host" --listen "$LOCAL_ADDR:$PORT" --threads 4 \
  </dev/null >"$WORK/local.log" 2>&1 &
LOCAL_PID=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://$LOCAL_ADDR:$PORT/health" && break
  sleep 0.1
done

head -c 262144 /dev/urandom >"$WORK/photo.jpg"
{
  printf -- '--%s\r\nContent-Disposition: form-data; name="photo"; filename="p.jpg"\r\n' "$BOUNDARY"
  printf 'Content-Type: image/jpeg\r\n\r\n'
  cat "$WORK/photo.jpg"
  printf '\r\n--%s--\r\n' "$BOUNDARY"
} >"$WORK/body"

declare -A TARGETS=([balancer]="http://$NET.10:$PORT" [cluster-host]="http://$NET.11:$PORT"
  [local-host]="http://$LOCAL_ADDR:$PORT")
for Name in "${!TARGETS[@]}"; do
  curl -sf -o /dev/null -F "photo=@$WORK/photo.jpg;type=image/jpeg" \
    "${TARGETS[$Name]}/images/bench-get/photo"
done

field() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<<" $2"; }

# One wrk run: "req/s p50_ms p99_ms", after checking that every answer was a 200.
run() {
  local Url=$1 Connections=$2 Threads
  shift 2
  Threads=$((Connections < LOAD_THREADS ? Connections : LOAD_THREADS))
  local Out Line
  Out=$(wrk -t "$Threads" -c "$Connections" -d "${DURATION}s" --timeout 30s "$Url" "$@" 2>&1) || true
  Line=$(grep '^RESULT ' <<<"$Out") || { echo "bench: wrk gave no result: $Out" >&2; exit 1; }
  local Kind
  for Kind in connect read write status timeout; do
    (($(field "err_$Kind" "$Line") == 0)) || { echo "bench: $Url: $Line" >&2; exit 1; }
  done
  awk -v r="$(field requests "$Line")" -v d="$(field duration_us "$Line")" \
    -v p50="$(field p50_us "$Line")" -v p99="$(field p99_us "$Line")" \
    'BEGIN { printf "%8.0f %8.2f %8.2f\n", r / (d / 1e6), p50 / 1e3, p99 / 1e3 }'
}

printf '%-34s %-13s %8s %8s %8s\n' scenario target req/s p50_ms p99_ms
for Name in local-host cluster-host balancer; do
  Url=${TARGETS[$Name]}
  printf '%-34s %-13s %s\n' "POST 256 KB, 1 client" "$Name" \
    "$(run "$Url" 1 -s "$HERE/http/post.lua" -- "$WORK/body" "$BOUNDARY" bench-post-)"
  printf '%-34s %-13s %s\n' "POST 256 KB, $CONNECTIONS clients" "$Name" \
    "$(run "$Url" "$CONNECTIONS" -s "$HERE/http/post.lua" -- "$WORK/body" "$BOUNDARY" bench-post-)"
  printf '%-34s %-13s %s\n' "GET 256 KB, $CONNECTIONS clients" "$Name" \
    "$(run "$Url/images/bench-get/photo" "$CONNECTIONS" -s "$HERE/http/get.lua")"
done
