#!/usr/bin/env bash
# The HTTP load benchmark: the release host beside stock nginx on one store, driven by wrk.
# GET of a 16 KB, a 256 KB and a 4 MB photo from both servers and from the ceiling server
# (bench/ceiling.cpp: the least a real server does per GET), POST of a 256 KB and a 4 MB photo
# to the host beside the disk floor (bench/disk_floor.cpp: the same durable writes with the same
# concurrency, without HTTP). Rounds rotate the order of the scenarios and of the servers; the
# table shows the median of the rounds, and each round's ratios follow it. Every answer's status and size is checked, the GET
# bodies are compared with the files, and every stored upload with what was sent. What it
# measures and the figures of a run: README.md. Nothing is built here.
#
#   bench/http/setup.sh                         # wrk and nginx-light, once
#   bench/http/run.sh [BUILD_DIR]               # BUILD_DIR defaults to build/release
#
# Settings, from the environment (defaults in brackets):
#   ROUNDS [3]  DURATION [10] s per measured run  WARMUP [2] s before each
#   CONNECTIONS [64]  SERVER_THREADS [4] on SERVER_CPUS [4-7]  LOAD_THREADS [4] on LOAD_CPUS [8-11]
#   SCENARIOS ["get16k get256k get4m post256k post4m"]  HOST_ARGS [] extra host options
#   QUARNEL_ADDR [127.0.0.21]  NGINX_ADDR [127.0.0.22]  CEILING_ADDR [127.0.0.23]  PORT [8080]
#   METRICS_PORT [] when set, the host serves its metrics there and each POST run reports the
#     directory syncs per upload it took (off by default: counting costs every GET a little)
#   SIGNED [] when set, a second host on SIGNED_ADDR [127.0.0.24] serves the same store with
#     --signing-keys and --read-auth signed, and every scenario also runs against it with URLs
#     that `quarnel-host sign` minted: the table gets a row per scenario, signed beside unsigned
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-$HERE/../../build/release}" && pwd)
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
WARMUP=${WARMUP:-2}
CONNECTIONS=${CONNECTIONS:-64}
SERVER_THREADS=${SERVER_THREADS:-4}
SERVER_CPUS=${SERVER_CPUS:-4-7}
LOAD_THREADS=${LOAD_THREADS:-4}
LOAD_CPUS=${LOAD_CPUS:-8-11}
SCENARIOS=${SCENARIOS:-"get16k get256k get4m post256k post4m"}
# Every connection of the load generator comes from one address, as behind a balancer, so the
# hosts let one address hold the whole body budget.
HOST_ARGS="--body-budget-share 100 ${HOST_ARGS:-}"
QUARNEL_ADDR=${QUARNEL_ADDR:-127.0.0.21}
NGINX_ADDR=${NGINX_ADDR:-127.0.0.22}
CEILING_ADDR=${CEILING_ADDR:-127.0.0.23}
PORT=${PORT:-8080}
METRICS_PORT=${METRICS_PORT:-}
SIGNED=${SIGNED:-}
SIGNED_ADDR=${SIGNED_ADDR:-127.0.0.24}

HOST_BIN=$BUILD/bin/quarnel-host
MODULE=$BUILD/bin/quarnel-teststore.so
FLOOR_BIN=$BUILD/bin/disk_floor
CEILING_BIN=$BUILD/bin/ceiling
# The test-store module keeps its photos here; nginx serves the same directory.
STORE=$BUILD/teststore/images
BOUNDARY=----QuarnelBenchBoundary7MA4YWxkTrZu0gW
TICKS=$(getconf CLK_TCK)

for File in "$HOST_BIN" "$MODULE" "$FLOOR_BIN" "$CEILING_BIN"; do
  [[ -e $File ]] || { echo "bench: $File is missing; build the release preset first" >&2; exit 2; }
done
for Tool in wrk nginx curl taskset; do
  command -v "$Tool" >/dev/null || { echo "bench: $Tool is missing; run bench/http/setup.sh" >&2; exit 2; }
done

WORK=$(mktemp -d)
HOST_PID=
NGINX_PID=
SIGNED_PID=
CEILING_PID=
FAILED=0
cleanup() {
  for Pid in $HOST_PID $NGINX_PID $SIGNED_PID $CEILING_PID; do
    kill "$Pid" 2>/dev/null || true
    wait "$Pid" 2>/dev/null || true
  done
  rm -f "$STORE"/bench-get-*.jpg "$STORE"/bench-post-* "$STORE"/raw_bench-post-*
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "CHECK FAILED: $*" >&2
  FAILED=1
}

# --- the files ---

mkdir -p "$STORE" "$WORK/nginx/tmp"
declare -A SIZE=([16k]=16384 [256k]=262144 [4m]=4194304)
for Name in 16k 256k 4m; do
  head -c "${SIZE[$Name]}" /dev/urandom > "$WORK/photo-$Name.jpg"
  cp "$WORK/photo-$Name.jpg" "$STORE/bench-get-$Name.jpg"
  # The body a browser would send: a text field, then the photo as a file part.
  {
    printf -- '--%s\r\nContent-Disposition: form-data; name="title"\r\n\r\nbench\r\n' "$BOUNDARY"
    printf -- '--%s\r\nContent-Disposition: form-data; name="photo"; filename="%s.jpg"\r\n' "$BOUNDARY" "$Name"
    printf 'Content-Type: image/jpeg\r\n\r\n'
    cat "$WORK/photo-$Name.jpg"
    printf -- '\r\n--%s--\r\n' "$BOUNDARY"
  } > "$WORK/body-$Name"
done

# --- the servers ---

cat > "$WORK/nginx.conf" <<EOF
$( (($(id -u) == 0)) && echo "user root;" )
worker_processes $SERVER_THREADS;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
  sendfile on;
  tcp_nopush on;
  access_log off;
  types { image/jpeg jpg; }
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  server {
    listen $NGINX_ADDR:$PORT;
    location ~ ^/images/([^/]+)/photo\$ { alias $STORE/\$1.jpg; }
  }
}
EOF
taskset -c "$SERVER_CPUS" nginx -e "$WORK/nginx/error.log" -p "$WORK/nginx" -c "$WORK/nginx.conf" \
  > "$WORK/nginx/out" 2>&1 &
NGINX_PID=$!

# wrk drops its connections mid-answer when a run ends; a server must take that, so the servers
# start with SIGPIPE ignored (inherited), as nginx sets it for itself anyway.
trap '' PIPE
# Only this host serves metrics: the signed one takes the same HOST_ARGS and would bind the same port.
METRICS_ARGS=
if [[ -n $METRICS_PORT ]]; then METRICS_ARGS="--metrics-listen $QUARNEL_ADDR:$METRICS_PORT"; fi
# shellcheck disable=SC2086
taskset -c "$SERVER_CPUS" "$HOST_BIN" --listen "$QUARNEL_ADDR:$PORT" --threads "$SERVER_THREADS" \
  --module "$MODULE" $HOST_ARGS $METRICS_ARGS > "$WORK/host.out" 2> "$WORK/host.log" &
HOST_PID=$!
if [[ -n $SIGNED ]]; then
  echo "b $(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')" > "$WORK/signing-keys"
  # shellcheck disable=SC2086
  taskset -c "$SERVER_CPUS" "$HOST_BIN" --listen "$SIGNED_ADDR:$PORT" --threads "$SERVER_THREADS" \
    --module "$MODULE" --signing-keys "$WORK/signing-keys" --read-auth signed $HOST_ARGS \
    > "$WORK/signed.out" 2> "$WORK/signed.log" &
  SIGNED_PID=$!
fi
taskset -c "$SERVER_CPUS" "$CEILING_BIN" "$CEILING_ADDR" "$PORT" "$SERVER_THREADS" "$STORE" \
  bench-get-16k bench-get-256k bench-get-4m > "$WORK/ceiling.out" 2>&1 &
CEILING_PID=$!

# The target of PATH on SERVER: signed for METHOD on the signed host, as it stands elsewhere.
target() {
  local Server=$1 Method=$2 Path=$3
  if [[ $Server == signed ]]; then
    "$HOST_BIN" sign --signing-keys "$WORK/signing-keys" --kid b --method "$Method" \
      --expires-in 86400 "$Path"
  else
    echo "$Path"
  fi
}

listening() { grep -q '^listening on' "$WORK/$1.out"; }
for _ in $(seq 100); do
  listening host && listening ceiling && { [[ -z $SIGNED ]] || listening signed; } &&
    curl -s -o /dev/null "http://$NGINX_ADDR:$PORT/" && break
  kill -0 "$HOST_PID" 2>/dev/null || { echo "bench: the host exited:" >&2; cat "$WORK/host.log" >&2; exit 1; }
  kill -0 "$NGINX_PID" 2>/dev/null || { echo "bench: nginx exited:" >&2; cat "$WORK/nginx/out" "$WORK/nginx/error.log" >&2; exit 1; }
  kill -0 "$CEILING_PID" 2>/dev/null || { echo "bench: the ceiling server exited:" >&2; cat "$WORK/ceiling.out" >&2; exit 1; }
  [[ -z $SIGNED ]] || kill -0 "$SIGNED_PID" 2>/dev/null ||
    { echo "bench: the signed host exited:" >&2; cat "$WORK/signed.log" >&2; exit 1; }
  sleep 0.1
done
for Out in host ceiling ${SIGNED:+signed}; do
  listening "$Out" || { echo "bench: the $Out server did not start listening" >&2; exit 1; }
done

# CPU time (ticks) of a process with its threads, and of nginx with its workers.
cpu_ticks() {
  local Total=0 Pid
  for Pid in "$@"; do
    # utime and stime are fields 14 and 15; the command name (field 2) holds no spaces here.
    read -r -a Fields < "/proc/$Pid/stat"
    Total=$((Total + Fields[13] + Fields[14]))
  done
  echo "$Total"
}
server_pids() {
  case $1 in
    quarnel) echo "$HOST_PID" ;;
    signed) echo "$SIGNED_PID" ;;
    ceiling) echo "$CEILING_PID" ;;
    nginx) echo "$NGINX_PID $(cat "/proc/$NGINX_PID/task/$NGINX_PID/children")" ;;
  esac
}
server_url() {
  case $1 in
    quarnel) echo "http://$QUARNEL_ADDR:$PORT" ;;
    signed) echo "http://$SIGNED_ADDR:$PORT" ;;
    ceiling) echo "http://$CEILING_ADDR:$PORT" ;;
    nginx) echo "http://$NGINX_ADDR:$PORT" ;;
  esac
}

field() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<< " $2"; }

# "directory syncs, uploads saved" from the host's metrics (nothing without METRICS_PORT).
sync_counts() {
  [[ -n $METRICS_PORT ]] || return 0
  curl -sS "http://$QUARNEL_ADDR:$METRICS_PORT/metrics" |
    awk '$1 == "quarnel_directory_syncs_total" { s = $2 } $1 == "quarnel_uploads_saved_total" { u = $2 }
      END { printf "%d %d\n", s, u }'
}

# One wrk run against SERVER; prints "req_s mb_s p50_ms p99_ms cpu_us_per_req" and checks the
# answers: no error of any kind, and every answer at least BODY_BYTES and at most 1 KiB more.
measure() {
  local Server=$1 Path=$2 BodyBytes=$3 Seconds=$4
  shift 4
  local Pids Before After Out
  Pids=$(server_pids "$Server")
  # shellcheck disable=SC2086
  Before=$(cpu_ticks $Pids)
  Out=$(taskset -c "$LOAD_CPUS" wrk -t "$LOAD_THREADS" -c "$CONNECTIONS" -d "${Seconds}s" \
    --timeout 30s "$(server_url "$Server")$Path" "$@" 2>&1) || true
  # shellcheck disable=SC2086
  After=$(cpu_ticks $Pids)
  local Line
  Line=$(grep '^RESULT ' <<< "$Out" || true)
  if [[ -z $Line ]]; then
    fail "$Server $Path: wrk gave no result: $Out"
    echo "0 0 0 0 0"
    return
  fi
  local Requests Bytes Duration P50 P99 Kind
  Requests=$(field requests "$Line")
  Bytes=$(field bytes "$Line")
  Duration=$(field duration_us "$Line")
  P50=$(field p50_us "$Line")
  P99=$(field p99_us "$Line")
  for Kind in connect read write status timeout; do
    local Count
    Count=$(field "err_$Kind" "$Line")
    ((Count == 0)) || fail "$Server $Path: $Count $Kind errors"
  done
  ((Requests > 0)) || fail "$Server $Path: no request completed"
  # wrk's byte count also holds the answers still arriving when the run ended, at most one
  # per connection.
  if ((BodyBytes > 0 && Requests > 0)); then
    ((Bytes >= Requests * BodyBytes && Bytes <= (Requests + CONNECTIONS) * (BodyBytes + 1024))) ||
      fail "$Server $Path: $Bytes bytes for $Requests answers with a body of $BodyBytes"
  fi
  awk -v r="$Requests" -v b="$Bytes" -v d="$Duration" -v p50="$P50" -v p99="$P99" \
    -v t="$((After - Before))" -v hz="$TICKS" 'BEGIN {
      s = d / 1e6; printf "%.1f %.1f %.2f %.2f %.1f\n", r / s, b / s / 1e6, p50 / 1e3, p99 / 1e3,
      (r > 0 ? t / hz * 1e6 / r : 0) }'
}

check_get() {
  local Server=$1 Name=$2 Path=$3
  if ! { curl -sS -o "$WORK/got" "$(server_url "$Server")$Path" && cmp -s "$WORK/got" "$WORK/photo-$Name.jpg"; }; then
    fail "$Server GET $Name: the body differs from the file"
  fi
}

# Every item the POST script writes holds exactly the photo and the body that were sent.
check_posts() {
  local Name=$1 Thread N Item
  for Thread in $(seq "$LOAD_THREADS"); do
    for N in $(seq 0 15); do
      Item=bench-post-$Name-$Thread-$N
      cmp -s "$STORE/$Item.jpg" "$WORK/photo-$Name.jpg" || fail "POST $Name: $Item.jpg differs or is missing"
      cmp -s "$STORE/raw_$Item.jpg" "$WORK/body-$Name" || fail "POST $Name: raw_$Item.jpg differs or is missing"
    done
  done
  rm -f "$STORE"/bench-post-"$Name"-* "$STORE"/raw_bench-post-"$Name"-*
}

RESULTS=$WORK/results
: > "$RESULTS"
SYNCS=$WORK/syncs  # scenario round syncs-before saved-before syncs-after saved-after
: > "$SYNCS"
# The per-run figures are kept after the run (RESULTS_FILE, or a file in the temporary directory).
SAVED=${RESULTS_FILE:-$(mktemp /tmp/quarnel-bench-XXXXXX.txt)}
record() { echo "$1 $2 $3" >> "$RESULTS"; }  # scenario server "req_s mb_s p50 p99 cpu round"

run_get() {
  local Name=$1 Server=$2
  local Path
  Path=$(target "$Server" GET "/images/bench-get-$Name/photo")
  measure "$Server" "$Path" "${SIZE[$Name]}" "$WARMUP" -s "$HERE/get.lua" > /dev/null
  local Figures
  Figures=$(measure "$Server" "$Path" "${SIZE[$Name]}" "$DURATION" -s "$HERE/get.lua")
  check_get "$Server" "$Name" "$Path"
  record "get$Name" "$Server" "$Figures $ROUND"
  echo "  get$Name $Server: $Figures" >&2
}

run_post() {
  local Name=$1 Server=$2 Figures
  if [[ $Server == floor ]]; then
    local Out
    Out=$(taskset -c "$SERVER_CPUS" "$FLOOR_BIN" "$STORE" "$WORK/body-$Name" "$WORK/photo-$Name.jpg" \
      "$CONNECTIONS" "$DURATION" "$WARMUP") || fail "disk floor $Name: $Out"
    Figures="$(sed -n 's/.*per_second=\([0-9.]*\).*/\1/p' <<< "$Out") 0 0 0 0"
    [[ $Figures == " 0 0 0 0" ]] && Figures="0 0 0 0 0"
  else
    # The signed host takes each item's upload at a URL signed for it.
    local Targets=$WORK/targets-$Name-$Server Thread N
    : > "$Targets"
    for Thread in $(seq "$LOAD_THREADS"); do
      for N in $(seq 0 15); do
        target "$Server" POST "/images/bench-post-$Name-$Thread-$N/photo" >> "$Targets"
      done
    done
    measure "$Server" / 0 "$WARMUP" -s "$HERE/post.lua" -- "$WORK/body-$Name" "$BOUNDARY" \
      "bench-post-$Name-" "$Targets" > /dev/null
    rm -f "$STORE"/bench-post-"$Name"-* "$STORE"/raw_bench-post-"$Name"-*
    local Before After
    [[ $Server == quarnel ]] && Before=$(sync_counts)
    Figures=$(measure "$Server" / 0 "$DURATION" -s "$HERE/post.lua" -- "$WORK/body-$Name" "$BOUNDARY" \
      "bench-post-$Name-" "$Targets")
    [[ $Server == quarnel ]] && After=$(sync_counts)
    # Uploads still on their way when the run ended are counted as they are answered; the
    # scrape comes after wrk is done, so both counts take them.
    if [[ -n ${Before:-} ]]; then
      echo "post$Name $ROUND $Before $After" >> "$SYNCS"
      echo "  post$Name syncs per upload: $(awk '{ printf "%.3f", ($6 > $4 ? ($5 - $3) / ($6 - $4) : 0) }' <<< "x x $Before $After")" >&2
    fi
    check_posts "$Name"
  fi
  # An upload's MB/s counts the bodies sent, not the answers.
  Figures=$(awk -v b="$(stat -c %s "$WORK/body-$Name")" '{ $2 = sprintf("%.1f", $1 * b / 1e6); print }' <<< "$Figures")
  record "post$Name" "$Server" "$Figures $ROUND"
  echo "  post$Name $Server: $Figures" >&2
}

read -r -a ALL <<< "$SCENARIOS"
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
echo "bench: $ROUNDS rounds of ${DURATION}s runs after ${WARMUP}s warm-ups; servers on CPUs $SERVER_CPUS" \
  "with $SERVER_THREADS threads, wrk on CPUs $LOAD_CPUS with $LOAD_THREADS threads and $CONNECTIONS connections" >&2
for Round in $(seq 0 $((ROUNDS - 1))); do
  ROUND=$((Round + 1))
  echo "round $ROUND" >&2
  for I in $(seq 0 $((${#ALL[@]} - 1))); do
    Scenario=${ALL[$(((I + Round) % ${#ALL[@]}))]}
    case $Scenario in
      get*) Servers=(quarnel nginx ceiling); Run=run_get; Name=${Scenario#get} ;;
      post*) Servers=(quarnel floor); Run=run_post; Name=${Scenario#post} ;;
      *) echo "bench: unknown scenario $Scenario" >&2; exit 2 ;;
    esac
    [[ -n $SIGNED ]] && Servers+=(signed)
    # Each round another server goes first.
    for J in $(seq 0 $((${#Servers[@]} - 1))); do
      $Run "$Name" "${Servers[$(((J + Round) % ${#Servers[@]}))]}"
    done
  done
done

# --- the table: medians over the rounds ---

median() {  # scenario server column(1..5)
  awk -v s="$1" -v v="$2" -v c="$3" '$1 == s && $2 == v { print $(2 + c) }' "$RESULTS" | sort -g |
    awk '{ a[NR] = $1 } END { if (NR == 0) print "0"; else if (NR % 2) print a[(NR + 1) / 2];
          else printf "%.2f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# The req/s of one server over another's in each round where both ran, one figure a line.
round_ratios() {  # scenario server over
  awk -v s="$1" -v n="$2" -v o="$3" '$1 == s { v[$2 " " $8] = $3; r[$8] = 1 }
    END { for (k = 1; k in r; ++k) if (v[n " " k] != "" && v[o " " k] > 0) print v[n " " k] / v[o " " k] }' \
    "$RESULTS"
}
median_ratio() {  # scenario server: Quarnel's req/s over SERVER's
  round_ratios "$1" quarnel "$2" | sort -g | awk -v o="$2" '{ a[NR] = $1 } END {
    if (NR == 0) m = 0; else if (NR % 2) m = a[(NR + 1) / 2]; else m = (a[NR / 2] + a[NR / 2 + 1]) / 2
    printf "%.2fx %s", m, o }'
}

LOGGED=$(grep -c '" 200 ' "$WORK/host.log" || true)
cp "$RESULTS" "$SAVED"
echo
echo "Medians of $ROUNDS rounds; a ratio is the median of the rounds' ratios. CPU = server CPU"
echo "time per request from /proc/PID/stat. Per-run figures: $SAVED"
echo
echo "| scenario | Quarnel req/s | MB/s | p50 ms | p99 ms | CPU us/req | nginx or disk floor req/s | MB/s | p50 ms | p99 ms | CPU us/req | Quarnel / other | ceiling req/s | CPU us/req | Quarnel / ceiling |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for Scenario in "${ALL[@]}"; do
  Other=nginx
  [[ $Scenario == post* ]] && Other=floor
  Row="| $Scenario"
  for Server in quarnel $Other; do
    for Column in 1 2 3 4 5; do
      Value=$(median "$Scenario" "$Server" "$Column")
      [[ $Server == floor && $Column -gt 2 ]] && Value=-
      Row+=" | $Value"
    done
  done
  Row+=" | $(median_ratio "$Scenario" "$Other")"
  if [[ $Scenario == get* ]]; then
    Row+=" | $(median "$Scenario" ceiling 1) | $(median "$Scenario" ceiling 5) | $(median_ratio "$Scenario" ceiling)"
  else
    Row+=" | - | - | -"
  fi
  echo "$Row |"
done
echo
echo "Per round: Quarnel's req/s over nginx's (or the floor's) and over the ceiling's; CPU us/req"
echo "of Quarnel / nginx / ceiling."
for Scenario in "${ALL[@]}"; do
  awk -v s="$Scenario" '$1 == s { v[$2 " " $8] = $3; c[$2 " " $8] = $7; r[$8] = 1 }
    END {
      o = (s ~ /^post/) ? "floor" : "nginx"; line = s ":"
      for (k = 1; k in r; ++k) {
        line = line sprintf(" %d: %.2fx", k, v[o " " k] > 0 ? v["quarnel " k] / v[o " " k] : 0)
        if (o == "nginx")
          line = line sprintf(" %.2fx (%.1f / %.1f / %.1f)", v["ceiling " k] > 0 ? v["quarnel " k] / v["ceiling " k] : 0,
                              c["quarnel " k], c["nginx " k], c["ceiling " k])
        line = line ";"
      }
      print line
    }' "$RESULTS"
done
if [[ -n $SIGNED ]]; then
  echo
  echo "Signed URLs (--signing-keys, --read-auth signed) beside none, same rounds; the ratio is the"
  echo "median of the rounds' ratios, signed to unsigned req/s."
  echo
  echo "| scenario | unsigned req/s | p50 ms | CPU us/req | signed req/s | p50 ms | CPU us/req | signed / unsigned |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|"
  for Scenario in "${ALL[@]}"; do
    Row="| $Scenario"
    for Server in quarnel signed; do
      for Column in 1 3 5; do Row+=" | $(median "$Scenario" "$Server" "$Column")"; done
    done
    Ratio=$(round_ratios "$Scenario" signed quarnel | sort -g | awk '{ a[NR] = $1 } END {
        if (NR == 0) m = 0; else if (NR % 2) m = a[(NR + 1) / 2]; else m = (a[NR / 2] + a[NR / 2 + 1]) / 2
        printf "%.3fx (rounds", m; for (i = 1; i <= NR; ++i) printf " %.3f", a[i]; printf ")" }')
    echo "$Row | $Ratio |"
  done
fi
if [[ -s $SYNCS ]]; then
  echo
  for Scenario in "${ALL[@]}"; do
    Rounds=$(awk -v s="$Scenario" '$1 == s && $6 > $4 { printf "%.3f\n", ($5 - $3) / ($6 - $4) }' "$SYNCS")
    [[ -n $Rounds ]] || continue
    Median=$(sort -g <<< "$Rounds" | awk '{ a[NR] = $1 } END {
      if (NR % 2) print a[(NR + 1) / 2]; else printf "%.3f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }')
    echo "$Scenario: $Median directory syncs per upload (median; rounds $(paste -sd, <<< "$Rounds" | sed 's/,/, /g'))"
  done
fi
echo
echo "host access log: $LOGGED lines of 200 answers; load average before $LOAD_BEFORE, after $(cut -d' ' -f1-3 /proc/loadavg)"
if ((FAILED)); then
  echo "bench: some answers or stored files were wrong (see CHECK FAILED above)" >&2
  exit 1
fi
