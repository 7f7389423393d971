#!/usr/bin/env bash
# A three-node Quarnel cluster on this machine's loopback addresses, run as root:
#   NET.11, NET.12, NET.13  each a glusterd with one brick of the replica-3 volume "photos", one
#                           Gluster mount, and one quarnel-host on port PORT in its own mount
#                           namespace, the mount bound onto the module's store directory; the
#                           hosts run as an unprivileged system user, and the volume admits
#                           the three node addresses only
#   NET.10:PORT             HAProxy in front of the three hosts (stats on NET.10:8404)
#
#   scripts/cluster.sh up       start everything (again) and print the balancer's URL
#   scripts/cluster.sh down     stop every process by its recorded pid and unmount; data is kept
#   scripts/cluster.sh status   each process and mount, the volume, the balancer's view
#
# Every process it starts leaves a pid file under DIR, and beside it (NAME.cmdline) the command
# line it was started with; a recorded pid counts only while its process has exactly that
# command line, so `down` stops exactly those processes and never one that reused a pid.
# Settings (environment):
#   QUARNEL_CLUSTER_DIR   state, bricks, mounts, logs (default: build/cluster in the checkout)
#   QUARNEL_CLUSTER_NET   first three octets of the addresses (default 127.0.0)
#   QUARNEL_CLUSTER_PORT  port of the hosts and of the balancer (default 8080)
#   QUARNEL_HOST, QUARNEL_MODULE, QUARNEL_STORE
#                         the host binary, the module it loads and that module's store directory
#                         (ROOT_PATH/images); by default the release build is built and used
#   QUARNEL_HOST_ARGS     extra host options (default --threads 4)
#   QUARNEL_CLUSTER_USER  the system user the hosts run as, made by `up` when missing
#                         (default quarnel-cluster; never root)
#   QUARNEL_CLUSTER_VOLUME_OPTIONS, QUARNEL_CLUSTER_MOUNT_OPTIONS
#                         volume options (option=value ...) and glusterfs mount options added to
#                         the script's own, for comparing settings; mount options take effect on
#                         a new mount (down, then up)
#   QUARNEL_HEALTH_PATH   the path HAProxy checks for a 200 (default /health)
set -eEuo pipefail
trap 'echo "cluster: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
checkout=$PWD

# Absolute and without links: the daemons glusterd starts name their pid files by this path.
DIR=$(realpath -m "${QUARNEL_CLUSTER_DIR:-$checkout/build/cluster}")
NET=${QUARNEL_CLUSTER_NET:-127.0.0}
PORT=${QUARNEL_CLUSTER_PORT:-8080}
HEALTH_PATH=${QUARNEL_HEALTH_PATH:-/health}
CLUSTER_USER=${QUARNEL_CLUSTER_USER:-quarnel-cluster}
VOLUME=photos
NODES=(1 2 3)
BALANCER=$NET.10

say() { echo "cluster: $*" >&2; }
die() {
  say "$*"
  exit 1
}

addr() { echo "$NET.1$1"; }
node_dir() { echo "$DIR/node$1"; }
mount_dir() { echo "$DIR/node$1/mnt"; }
glusterd_sock() { echo "$DIR/node$1/run/glusterd.socket"; }
gcli() {
  local node=$1
  shift
  timeout 60 gluster --mode=script --glusterd-sock="$(glusterd_sock "$node")" \
    --log-file="$(node_dir "$node")/log/cli.log" "$@"
}

# gcli, dying with what the command said when it fails.
gmust() {
  local out
  out=$(gcli "$@" 2>&1) || die "gluster $*: $out"
}

# The pid in pid file $1 when that process is alive and is the one recorded, so that a reused
# pid is never taken for one of ours: its command line is byte for byte the one saved beside the
# pid file at its start (see start_recorded), or, for a daemon glusterd started, names $1 itself
# as its pid file (-p). Nothing otherwise.
live_pid() {
  local file=$1 pid
  [ -s "$file" ] || return 0
  pid=$(tr -dc '0-9' <"$file")
  [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] || return 0
  if [ -e "${file%.pid}.cmdline" ]; then
    # Through a pipe: cmp takes the size of a file in /proc (0) for its length.
    if cat "/proc/$pid/cmdline" 2>/dev/null | cmp -s - "${file%.pid}.cmdline"; then echo "$pid"; fi
  elif [ "$(tr '\0' '\n' 2>/dev/null <"/proc/$pid/cmdline" | sed -n '/^-p$/{n;p;q}')" = "$file" ]; then
    echo "$pid"
  fi
}

# Saves the command line `$2...` beside pid file $1 for live_pid, then runs it.
start_recorded() {
  local file=$1
  shift
  printf '%s\0' "$@" >"${file%.pid}.cmdline"
  "$@"
}

# Waits up to $1 seconds for `$2...` to succeed.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# Whether process $1 has ended (a zombie waiting for its parent counts as ended).
gone() { [ ! -e "/proc/$1" ] || [ "$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null)" = Z ]; }

# Stops the process recorded in pid file $1 (see live_pid): SIGTERM, then SIGKILL after $2
# seconds.
stop_pidfile() {
  local file=$1 grace=${2:-10} pid
  pid=$(live_pid "$file")
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    if ! wait_for "$grace" gone "$pid"; then
      say "pid $pid ($(basename "$file" .pid)) did not stop in ${grace}s; killing it"
      kill -KILL "$pid" 2>/dev/null || true
      wait_for 5 gone "$pid" || say "pid $pid is still there"
    fi
  fi
  rm -f "$file" "${file%.pid}.cmdline"
}

# Every pid file of node $1's Gluster daemons: bricks and the self-heal daemon.
gluster_daemon_pidfiles() {
  local run
  run="$(node_dir "$1")/run"
  find "$run/vols" "$run/shd" -name '*.pid' 2>/dev/null || true
}

is_mounted() { findmnt -rn --mountpoint "$1" >/dev/null 2>&1; }

resolve_binaries() {
  if [ -z "${QUARNEL_HOST:-}" ]; then
    ./scripts/setup.sh
    cmake --preset release >/dev/null
    cmake --build --preset release
    QUARNEL_HOST=$checkout/build/release/bin/quarnel-host
    QUARNEL_MODULE=$checkout/build/release/bin/quarnel.so
    QUARNEL_STORE="$(./scripts/store-path.sh build/release)"
  fi
  [ -n "${QUARNEL_MODULE:-}" ] && [ -n "${QUARNEL_STORE:-}" ] ||
    die "QUARNEL_HOST needs QUARNEL_MODULE and QUARNEL_STORE beside it"
  [ -x "$QUARNEL_HOST" ] || die "no host binary at $QUARNEL_HOST"
  [ -f "$QUARNEL_MODULE" ] || die "no module at $QUARNEL_MODULE"
}

start_glusterd() {
  local node=$1 dir
  dir=$(node_dir "$node")
  [ -n "$(live_pid "$dir/run/glusterd.pid")" ] && return 0
  # A glusterd of the system's own (started by its package) holds *:24007.
  if (exec 3<>"/dev/tcp/$(addr "$node")/24007") 2>/dev/null; then
    die "$(addr "$node"):24007 is taken by another process (the system's glusterd? systemctl disable --now glusterd)"
  fi
  mkdir -p "$dir/state" "$dir/run" "$dir/log" "$dir/brick"
  start_recorded "$dir/run/glusterd.pid" \
    glusterd --pid-file="$dir/run/glusterd.pid" --log-file="$dir/log/glusterd.log" \
    --xlator-option "management.working-directory=$dir/state" \
    --xlator-option "management.run-directory=$dir/run" \
    --xlator-option "management.glusterd-sockfile=$(glusterd_sock "$node")" \
    --xlator-option "management.transport.socket.bind-address=$(addr "$node")"
  wait_for 30 gcli "$node" pool list || die "glusterd $node does not answer: $dir/log/glusterd.log"
}

peers_connected() { [ "$(gcli 1 pool list | grep -c 'Connected')" -eq ${#NODES[@]} ]; }
bricks_online() {
  # A brick and a self-heal daemon per node, each online.
  [ "$(gcli 1 volume status "$VOLUME" --xml | grep -c '<status>1</status>')" -eq $((2 * ${#NODES[@]})) ]
}

create_volume() {
  local node bricks=()
  # A probe can find the other daemon not yet listening: it is made again for a while.
  for node in "${NODES[@]:1}"; do
    wait_for 30 gcli 1 peer probe "$(addr "$node")" || gmust 1 peer probe "$(addr "$node")"
  done
  # Probed back by address, so no peer knows the first node by the address it probed from.
  wait_for 30 gcli 2 peer probe "$(addr 1)" || gmust 2 peer probe "$(addr 1)"
  wait_for 30 peers_connected || die "peers did not connect: $(gcli 1 pool list)"
  for node in "${NODES[@]}"; do bricks+=("$(addr "$node"):$(node_dir "$node")/brick/$VOLUME"); done
  # "force": the bricks lie on the root file system, which a single machine cannot avoid.
  gmust 1 volume create "$VOLUME" replica 3 "${bricks[@]}" force
  apply_volume_options
  gmust 1 volume set all cluster.server-quorum-ratio 51%
  gmust 1 volume start "$VOLUME"
}

# The volume's settings, one "option value" a line; QUARNEL_CLUSTER_VOLUME_OPTIONS
# (option=value ...) adds to them or overrides them, for comparing settings.
volume_options() {
  local node nodes=() pair
  for node in "${NODES[@]}"; do nodes+=("$(addr "$node")"); done
  # Only the nodes may connect to a brick. (A peer's own daemons also pass with the pool's
  # credentials, which glusterd hands to peers alone.)
  echo "auth.allow $(IFS=,; echo "${nodes[*]}")"
  # The root of the volume belongs to the hosts' user; everything below is theirs anyway.
  echo "storage.owner-uid $HOST_UID"
  echo "storage.owner-gid $HOST_GID"
  # A reader on another mount must see a completed save at once: no opening behind the caller's
  # back, no file contents served from a client cache, and no metadata cache, not even with the
  # bricks' invalidations (features.cache-invalidation): those arrive a moment after a rename
  # elsewhere, and a read in that moment fails with ESTALE (docs/scaling.md has the probe's counts).
  echo "performance.open-behind off"
  echo "performance.stat-prefetch off"
  echo "performance.quick-read off"
  # A node that loses touch with most of the pool stops its bricks rather than diverge.
  echo "cluster.server-quorum-type server"
  for pair in ${QUARNEL_CLUSTER_VOLUME_OPTIONS:-}; do echo "${pair%%=*} ${pair#*=}"; done
}

# Sets each option of volume_options that the volume does not have yet (a later line wins).
apply_volume_options() {
  local current key value
  current=$(gcli 1 volume get "$VOLUME" all 2>&1) || die "gluster volume get $VOLUME all: $current"
  while read -r key value; do
    if [ "$(awk -v key="$key" '$1 == key { print $2; exit }' <<<"$current")" != "$value" ]; then
      gmust 1 volume set "$VOLUME" "$key" "$value"
    fi
  done < <(volume_options | tac | awk '!seen[$1]++' | tac)
}

mount_volume() {
  local node=$1 mnt dir
  dir=$(node_dir "$node")
  mnt=$(mount_dir "$node")
  is_mounted "$mnt" && return 0
  mkdir -p "$mnt"
  # The kernel keeps a name's entry for 60 s instead of 1 s, so a photo read again within a minute
  # costs no look-up on the bricks. It cannot serve an old photo: every open still goes to the
  # bricks, and a file replaced by a rename elsewhere is gone there (ESTALE), so the kernel looks
  # the name up again. Attributes keep their 1 s, since a file rewritten in place keeps its entry.
  # QUARNEL_CLUSTER_MOUNT_OPTIONS adds to these options, for comparing settings.
  # shellcheck disable=SC2086 # QUARNEL_CLUSTER_MOUNT_OPTIONS is a list of options
  start_recorded "$dir/run/mount.pid" \
    glusterfs --volfile-server="$(addr "$node")" --volfile-id="$VOLUME" \
    --pid-file="$dir/run/mount.pid" --log-file="$dir/log/mount.log" --entry-timeout=60 \
    ${QUARNEL_CLUSTER_MOUNT_OPTIONS:-} "$mnt"
  wait_for 20 is_mounted "$mnt" || die "mount $node did not appear: $dir/log/mount.log"
  wait_for 20 stat "$mnt/." || die "mount $node does not answer: $dir/log/mount.log"
}

host_answers() { curl -sf -o /dev/null --max-time 2 "http://$1:$PORT$HEALTH_PATH"; }

# Makes the hosts' system user when it is missing; sets HOST_UID, HOST_GID and AS_HOST_USER, the
# command that runs what follows it as that user, without supplementary groups, capabilities or
# a way to gain any, and with an environment of its own.
ensure_user() {
  if ! getent passwd "$CLUSTER_USER" >/dev/null; then
    say "creating system user $CLUSTER_USER"
    useradd --system --user-group --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin --comment "Quarnel cluster hosts" "$CLUSTER_USER" ||
      die "cannot create the system user $CLUSTER_USER"
  fi
  HOST_UID=$(id -u "$CLUSTER_USER")
  HOST_GID=$(id -g "$CLUSTER_USER")
  [ "$HOST_UID" -ne 0 ] && [ "$HOST_GID" -ne 0 ] || die "$CLUSTER_USER has uid or gid 0: the hosts need an unprivileged user"
  AS_HOST_USER=(setpriv --reuid="$HOST_UID" --regid="$HOST_GID" --clear-groups --inh-caps=-all
    --bounding-set=-all --no-new-privs --reset-env --)
  "${AS_HOST_USER[@]}" test -x "$QUARNEL_HOST" -a -r "$QUARNEL_MODULE" -a -x "$(dirname "$QUARNEL_STORE")" ||
    die "$CLUSTER_USER cannot run $QUARNEL_HOST, read $QUARNEL_MODULE or reach $QUARNEL_STORE"
}

start_host() {
  local node=$1 dir extra command
  dir=$(node_dir "$node")
  [ -n "$(live_pid "$dir/run/host.pid")" ] && return 0
  read -ra extra <<<"${QUARNEL_HOST_ARGS:---threads 4}"
  command=("$QUARNEL_HOST" --listen "$(addr "$node"):$PORT" --module "$QUARNEL_MODULE" "${extra[@]}")
  printf '%s\0' "${command[@]}" >"$dir/run/host.cmdline"
  # The mount is bound in as root; setpriv then execs the host in the same process, so the pid
  # below is the host's, and so is its command line.
  setsid unshare --mount --propagation private \
    sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh \
    "$(mount_dir "$node")" "$QUARNEL_STORE" "${AS_HOST_USER[@]}" "${command[@]}" \
    </dev/null >>"$dir/log/host.log" 2>&1 &
  echo $! >"$dir/run/host.pid"
  wait_for 20 host_answers "$(addr "$node")" || die "host $node did not answer: $dir/log/host.log"
}

write_haproxy_config() {
  local node
  {
    cat <<EOF
global
    maxconn 4096
    log stdout format raw local0 notice

defaults
    mode http
    log global
    option httplog
    timeout connect 2s
    timeout client 30s
    timeout server 30s
    timeout http-request 10s
    # A request whose connection to a host failed goes to another host; GET and HEAD are also
    # sent again after an empty answer, but no other request is ever sent twice.
    retries 3
    option redispatch 1
    retry-on conn-failure empty-response

frontend photos
    bind $BALANCER:$PORT
    default_backend hosts

backend hosts
    balance leastconn
    http-request disable-l7-retry unless METH_GET || METH_HEAD
    option httpchk GET $HEALTH_PATH
    # A host that is stopping answers 503 while it finishes what it has: no new requests go there.
    http-check expect status 200
    default-server inter 1s fall 2 rise 2
EOF
    for node in "${NODES[@]}"; do
      echo "    server host$node $(addr "$node"):$PORT check"
    done
    cat <<EOF

listen stats
    bind $BALANCER:8404
    stats enable
    stats uri /stats
EOF
  } >"$DIR/haproxy.cfg"
}

balancer_ready() {
  [ "$(curl -s --max-time 2 "http://$BALANCER:8404/stats;csv" | grep -c '^hosts,host[0-9]*,.*,UP,')" -eq ${#NODES[@]} ]
}

start_balancer() {
  [ -n "$(live_pid "$DIR/haproxy.pid")" ] && return 0
  write_haproxy_config
  haproxy -c -q -f "$DIR/haproxy.cfg" || die "haproxy refuses $DIR/haproxy.cfg"
  printf '%s\0' haproxy -db -f "$DIR/haproxy.cfg" >"$DIR/haproxy.cmdline"
  setsid haproxy -db -f "$DIR/haproxy.cfg" </dev/null >>"$DIR/haproxy.log" 2>&1 &
  echo $! >"$DIR/haproxy.pid"
  wait_for 30 balancer_ready || die "HAProxy does not see every host up: $DIR/haproxy.log"
}

up() {
  [ "$(id -u)" -eq 0 ] || die "needs root (Gluster bricks, FUSE mounts, mount namespaces)"
  [ -c /dev/fuse ] || die "needs /dev/fuse"
  # Without a given host this installs what is missing (scripts/setup.sh) and builds first.
  resolve_binaries
  for tool in glusterd gluster glusterfs haproxy unshare setpriv curl; do
    command -v "$tool" >/dev/null || die "$tool is missing: run scripts/setup.sh"
  done
  mkdir -p "$DIR" "$QUARNEL_STORE"
  ensure_user
  local node
  for node in "${NODES[@]}"; do start_glusterd "$node"; done
  if ! gcli 1 volume info "$VOLUME" >/dev/null 2>&1; then
    say "creating volume $VOLUME"
    create_volume
  else
    # A volume made by an earlier version of this script, or with other settings, gets these.
    apply_volume_options
  fi
  # A restarted glusterd starts the bricks of a started volume by itself; a brick that died
  # under a running glusterd is started again by "start force".
  if ! wait_for 20 bricks_online; then
    gcli 1 volume start "$VOLUME" force >/dev/null || true
    wait_for 40 bricks_online || die "bricks are not online: $(gcli 1 volume status "$VOLUME")"
  fi
  for node in "${NODES[@]}"; do mount_volume "$node"; done
  for node in "${NODES[@]}"; do start_host "$node"; done
  start_balancer
  echo "http://$BALANCER:$PORT"
}

down() {
  local node file sockets=()
  stop_pidfile "$DIR/haproxy.pid"
  for node in "${NODES[@]}"; do stop_pidfile "$(node_dir "$node")/run/host.pid" 30; done
  for node in "${NODES[@]}"; do
    local mnt dir
    mnt=$(mount_dir "$node")
    dir=$(node_dir "$node")
    if is_mounted "$mnt"; then umount "$mnt" 2>/dev/null || umount -l "$mnt" || true; fi
    stop_pidfile "$dir/run/mount.pid"
  done
  # The management daemons go first: one that is left running restarts the bricks it sees stop.
  for node in "${NODES[@]}"; do stop_pidfile "$(node_dir "$node")/run/glusterd.pid"; done
  for node in "${NODES[@]}"; do
    while IFS= read -r file; do
      local pid
      pid=$(live_pid "$file")
      # Each daemon's control socket lies outside DIR; it goes with the daemon.
      [ -n "$pid" ] && sockets+=("$(tr '\0' '\n' <"/proc/$pid/cmdline" | sed -n '/^-S$/{n;p}')")
      stop_pidfile "$file"
    done < <(gluster_daemon_pidfiles "$node")
  done
  for file in "${sockets[@]}"; do [ -S "$file" ] && rm -f "$file"; done
  local left
  local marks=(-e "$DIR")
  for node in "${NODES[@]}"; do marks+=(-e "--listen $(addr "$node"):$PORT "); done
  left=$(ps -eo pid=,args= | grep -F "${marks[@]}" | grep -v grep || true)
  [ -z "$left" ] || die "still running: $left"
  say "down in ${SECONDS}s"
}

status() {
  local node file state=0
  show() {
    local name=$1 file=$2 pid
    pid=$(live_pid "$file")
    if [ -n "$pid" ]; then printf '%-28s pid %s\n' "$name" "$pid"; else
      printf '%-28s not running\n' "$name"
      state=1
    fi
  }
  for node in "${NODES[@]}"; do
    local dir
    dir=$(node_dir "$node")
    show "node$node glusterd" "$dir/run/glusterd.pid"
    while IFS= read -r file; do show "node$node $(basename "$file" .pid)" "$file"; done < <(gluster_daemon_pidfiles "$node")
    if is_mounted "$(mount_dir "$node")"; then printf '%-28s %s\n' "node$node mount" "$(mount_dir "$node")"; else
      printf '%-28s not mounted\n' "node$node mount"
      state=1
    fi
    show "node$node quarnel-host" "$dir/run/host.pid"
  done
  show "balancer" "$DIR/haproxy.pid"
  if [ -n "$(live_pid "$(node_dir 1)/run/glusterd.pid")" ]; then
    gcli 1 volume status "$VOLUME" || true
    gcli 1 volume heal "$VOLUME" statistics heal-count | grep -E "^(Brick|Number)" || true
  fi
  curl -s --max-time 2 "http://$BALANCER:8404/stats;csv" | cut -d, -f1,2,18 | grep '^hosts,' || true
  [ "$state" -eq 0 ] && echo "http://$BALANCER:$PORT"
  return "$state"
}

case "${1:-}" in
  up) up ;;
  down) down ;;
  status) status ;;
  *) die "usage: $0 up|down|status" ;;
esac
