# Helpers for the deployment tests: a scratch directory removed on exit, a host started on a
# free loopback port and stopped on exit, and checks that fail the test with a message.
set -euo pipefail

SCRATCH=$(mktemp -d)
HOST_PID=
cleanup() {
  if [ -n "$HOST_PID" ] && kill -0 "$HOST_PID" 2>/dev/null; then
    kill -TERM "$HOST_PID"
    wait "$HOST_PID" || true
  fi
  rm -rf "$SCRATCH"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  if [ -f "$SCRATCH/host.log" ]; then sed 's/^/  host: /' "$SCRATCH/host.log" >&2; fi
  exit 1
}

# start_host PROGRAM ARGS...: starts the host on 127.0.0.1:0 and sets HOST_URL once it listens.
# Its free-space floor is off, so that a nearly full disk does not refuse the tests' small uploads.
start_host() {
  # Made before the host starts, so that the first look for its address finds the file.
  : >"$SCRATCH/host.out"
  "$@" --listen 127.0.0.1:0 --min-free-space=0 >"$SCRATCH/host.out" 2>"$SCRATCH/host.log" &
  HOST_PID=$!
  for _ in $(seq 1 300); do
    HOST_URL=$(sed -n 's/^listening on //p' "$SCRATCH/host.out")
    [ -n "$HOST_URL" ] && return 0
    kill -0 "$HOST_PID" 2>/dev/null || fail "the host ended before it listened"
    sleep 0.1
  done
  fail "the host did not listen within 30 s"
}

# stop_host: SIGTERM, then the host must exit 0.
stop_host() {
  kill -TERM "$HOST_PID"
  local Code=0
  wait "$HOST_PID" || Code=$?
  HOST_PID=
  [ "$Code" -eq 0 ] || fail "the host exited with $Code"
}

# status URL [CURL ARGS...]: the HTTP status of one request, the body in $SCRATCH/body.
status() {
  curl -sS -m 30 -o "$SCRATCH/body" -w '%{http_code}' "$@"
}

expect_eq() {  # expect_eq WHAT EXPECTED ACTUAL
  [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}
