# Sourced by the upload benchmarks: waits for the host started as HOST_PID, whose standard output
# goes to WORK/host.out and its errors to WORK/host.err, to print where it listens, and sets URL.
# Exits, naming the benchmark NAME, when the host ends or does not listen within 10 s.
wait_for_host() {
  local Name=$1
  URL=
  for _ in $(seq 100); do
    URL=$(sed -n 's/^listening on \(http:\/\/[^ ]*\)$/\1/p' "$WORK/host.out")
    [[ -n $URL ]] && return
    kill -0 "$HOST_PID" 2>/dev/null || { echo "$Name: the host exited:" >&2; cat "$WORK/host.err" >&2; exit 1; }
    sleep 0.1
  done
  echo "$Name: the host did not start listening" >&2
  exit 1
}
