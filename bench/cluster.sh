#!/usr/bin/env bash
# Figures of the cluster (scripts/cluster.sh up) against one host on the local disk, driven by
# wrk with the scripts of bench/http: a 256 KB photo saved by one client (the latency of a
# durable save) and by CONNECTIONS clients, one photo read by CONNECTIONS clients (a photo
# everyone wants) and PHOTOS photos read in turn by CONNECTIONS clients (an audience spread over
# many photos), each through the balancer, through one cluster host alone, and through a host
# whose store is a directory on the local disk. Rounds rotate the order of the targets; each
# figure is the median of the rounds with their lowest and highest. Every answer must be a 200,
# and the photos read back must be the ones saved. Results: docs/scaling.md.
#
#   scripts/cluster.sh up && bench/cluster.sh [BUILD_DIR]    # BUILD_DIR defaults to build/release
#
# Settings, from the environment: ROUNDS [5], DURATION [10] s per run, CONNECTIONS [16],
# PHOTOS [256], LOAD_THREADS [4], SCENARIOS ["post1 post16 get1 getmany"],
# QUARNEL_CLUSTER_NET [127.0.0] as for cluster.sh, LOCAL_ADDR [127.0.0.30], PORT [8080].
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-$HERE/../build/release}" && pwd)
ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-16}
PHOTOS=${PHOTOS:-256}
LOAD_THREADS=${LOAD_THREADS:-4}
SCENARIOS=${SCENARIOS:-"post1 post16 get1 getmany"}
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

CLUSTER_HOST="http://$NET.11:$PORT"
LOCAL_HOST="http://$LOCAL_ADDR:$PORT"
declare -A TARGETS=([balancer]="http://$NET.10:$PORT" [cluster-host]=$CLUSTER_HOST [local-host]=$LOCAL_HOST)
NAMES=(local-host cluster-host balancer)

# The photos read: bench-get, and bench-many-0 .. PHOTOS-1, on the local disk and on the volume
# (which the balancer and the cluster host share); each read back once and compared.
for Url in "$LOCAL_HOST" "$CLUSTER_HOST"; do
  Items=(bench-get)
  for ((N = 0; N < PHOTOS; ++N)); do Items+=("bench-many-$N"); done
  printf '%s\n' "${Items[@]}" | xargs -P 16 -I{} \
    curl -sf -o /dev/null -F "photo=@$WORK/photo.jpg;type=image/jpeg" "$Url/images/{}/photo"
done
for Name in "${NAMES[@]}"; do
  for Item in bench-get "bench-many-$((PHOTOS - 1))"; do
    curl -sf -o "$WORK/read.jpg" "${TARGETS[$Name]}/images/$Item/photo"
    cmp -s "$WORK/read.jpg" "$WORK/photo.jpg" || { echo "bench: $Name serves another $Item" >&2; exit 1; }
  done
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
    'BEGIN { printf "%.1f %.2f %.2f\n", r / (d / 1e6), p50 / 1e3, p99 / 1e3 }'
}

declare -A TITLES=([post1]="POST 256 KB, 1 client" [post16]="POST 256 KB, $CONNECTIONS clients"
  [get1]="GET 256 KB, one photo, $CONNECTIONS clients"
  [getmany]="GET 256 KB, $PHOTOS photos, $CONNECTIONS clients")
scenario() {
  local Url=$1
  case $2 in
    post1) run "$Url" 1 -s "$HERE/http/post.lua" -- "$WORK/body" "$BOUNDARY" bench-post- ;;
    post16) run "$Url" "$CONNECTIONS" -s "$HERE/http/post.lua" -- "$WORK/body" "$BOUNDARY" bench-post- ;;
    get1) run "$Url/images/bench-get/photo" "$CONNECTIONS" -s "$HERE/http/get.lua" ;;
    getmany) run "$Url" "$CONNECTIONS" -s "$HERE/http/get_many.lua" -- bench-many- "$PHOTOS" ;;
    *) echo "bench: no scenario $2" >&2; exit 2 ;;
  esac
}

echo "$(nproc) cores; load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((Round = 0; Round < ROUNDS; ++Round)); do
  for Scenario in $SCENARIOS; do
    for ((I = 0; I < ${#NAMES[@]}; ++I)); do
      Name=${NAMES[$(((I + Round) % ${#NAMES[@]}))]}
      echo "$Scenario $Name $(scenario "${TARGETS[$Name]}" "$Scenario")" >>"$WORK/runs"
    done
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

# The median of numbers, one a line, with the lowest and the highest: "median low high".
spread() {
  sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    print m, v[1], v[NR] }'
}

printf '%-40s %-13s %8s %13s %8s %8s\n' scenario target req/s "(low-high)" p50_ms p99_ms
for Scenario in $SCENARIOS; do
  for Name in "${NAMES[@]}"; do
    Runs=$(awk -v s="$Scenario" -v n="$Name" '$1 == s && $2 == n' "$WORK/runs")
    read -r Rate Low High < <(awk '{ print $3 }' <<<"$Runs" | spread)
    read -r P50 _ _ < <(awk '{ print $4 }' <<<"$Runs" | spread)
    read -r P99 _ _ < <(awk '{ print $5 }' <<<"$Runs" | spread)
    printf '%-40s %-13s %8.0f %13s %8.2f %8.2f\n' "${TITLES[$Scenario]}" "$Name" "$Rate" \
      "($(printf '%.0f-%.0f' "$Low" "$High"))" "$P50" "$P99"
  done
done
