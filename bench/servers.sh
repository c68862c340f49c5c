# Shared by the benchmark scripts (sourced, not run): the servers under test,
# how to install, configure, start and stop them, and how to read their
# CPU time and memory from /proc.
#
# Servers, each answering GET /api with 200, "text/plain; charset=utf-8" and
# "Hello, Backend" on its own loopback port:
#   hello    the service (port 3000, fixed)
#   nginx    one process (master_process off), access log off
#   h2o      one thread, no access log
#   ceiling  bench/CeilingServer.cpp, canned answers
#
# Every server started through start_server is recorded in SERVER_PIDS and
# killed by PID when the script exits, whichever way it exits.

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT_DIR=$(cd "$BENCH_DIR/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT_DIR/build/bench}
WORK_DIR=${WORK_DIR:-$(mktemp -d /tmp/hello-bench.XXXXXX)}

declare -A PORT=([hello]=3000 [nginx]=8081 [h2o]=8082 [ceiling]=8083)
SERVER_PIDS=()

log() { printf '%s\n' "$*" >&2; }

# Installs the Debian packages named, where missing; a package the archive
# does not offer is reported and skipped. Prints the packages that are there.
ensure_packages() {
  local p missing=() present=()
  for p in "$@"; do
    if dpkg -s "$p" >/dev/null 2>&1; then present+=("$p"); else missing+=("$p"); fi
  done
  if ((${#missing[@]})); then
    local sudo=""
    [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo apt-get update -qq >/dev/null 2>&1 || true
    for p in "${missing[@]}"; do
      if apt-cache policy "$p" 2>/dev/null | grep -q 'Candidate: [0-9]'; then
        log "installing $p"
        if DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$p" >/dev/null 2>&1; then
          present+=("$p")
        else
          log "warning: installing $p failed; going on without it"
        fi
      else
        log "warning: $p is not offered by the package archive; going on without it"
      fi
    done
  fi
  printf '%s\n' "${present[@]}"
}

# BENCH_BUILD=0 runs the binaries already in BUILD_DIR as they are (to
# compare builds kept aside).
build_release() {
  [ "${BENCH_BUILD:-1}" = 0 ] && return 0
  (cd "$ROOT_DIR" && cmake --preset bench >/dev/null && cmake --build --preset bench -j "${JOBS:-2}") >&2
}

# $1: the most connections nginx takes (it sets memory aside for all of them).
write_nginx_conf() {
  local dir=$WORK_DIR/nginx connections=${1:-4096}
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile 20000;
pid $dir/nginx.pid;
error_log $dir/error.log error;
events {
  worker_connections $connections;
  use epoll;
}
http {
  access_log off;
  server_tokens off;
  keepalive_requests 1000000000;
  keepalive_timeout 600s;
  tcp_nodelay on;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen 127.0.0.1:${PORT[nginx]} backlog=4096;
    location = /api {
      default_type "text/plain; charset=utf-8";
      return 200 "Hello, Backend";
    }
  }
}
EOF
}

# h2o serves the answer from a file: its fastest handler for a fixed body
# (ETag off; it still adds last-modified and accept-ranges).
write_h2o_conf() {
  local dir=$WORK_DIR/h2o
  mkdir -p "$dir"
  printf 'Hello, Backend' >"$dir/api.txt"
  chmod 644 "$dir/api.txt"
  # It stays root (rather than becoming nobody) so that a wrapper such as
  # valgrind can still write its results at exit.
  cat >"$dir/h2o.conf" <<EOF
user: root
listen:
  host: 127.0.0.1
  port: ${PORT[h2o]}
num-threads: 1
max-connections: 20000
http1-upgrade-to-http2: OFF
file.etag: OFF
file.mime.addtypes:
  "text/plain; charset=utf-8": .txt
hosts:
  default:
    paths:
      /api:
        file.file: $dir/api.txt
EOF
}

# The command line that runs server $1 (without any wrapper).
server_command() {
  case $1 in
    hello) echo "$BUILD_DIR/hello-backend" ;;
    nginx) echo "nginx -c $WORK_DIR/nginx/nginx.conf -p $WORK_DIR/nginx -e $WORK_DIR/nginx/error.log" ;;
    h2o) echo "h2o -c $WORK_DIR/h2o/h2o.conf" ;;
    ceiling) echo "$BUILD_DIR/bench/ceiling-server ${PORT[ceiling]}" ;;
  esac
}

# True once something accepts connections on loopback port $1 (10 s at most).
wait_port() {
  local i
  for i in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# True while nothing listens on loopback port $1.
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Starts server $1 with the wrapper words in the remaining arguments (taskset,
# valgrind, strace ...), waits for its port, and sets STARTED_PID.
start_server() {
  local name=$1
  shift
  local port=${PORT[$name]}
  if ! port_free "$port"; then
    log "error: port $port is already taken; cannot start $name"
    return 1
  fi
  # shellcheck disable=SC2046
  "$@" $(server_command "$name") >"$WORK_DIR/$name.out" 2>"$WORK_DIR/$name.err" </dev/null &
  STARTED_PID=$!
  SERVER_PIDS+=("$STARTED_PID")
  if ! wait_port "$port"; then
    log "error: $name did not start listening on $port:"
    tail -5 "$WORK_DIR/$name.err" >&2
    stop_server "$STARTED_PID"
    return 1
  fi
}

# Ends the server with PID $1: SIGTERM (so wrappers such as valgrind and
# strace write their results), SIGINT after 20 s, SIGKILL after 40 s.
stop_server() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 400); do
    kill -0 "$pid" 2>/dev/null || break
    [ "$i" = 200 ] && kill -INT "$pid" 2>/dev/null
    sleep 0.1
  done
  if kill -KILL "$pid" 2>/dev/null; then log "warning: process $pid did not end on SIGTERM; killed"; fi
  wait "$pid" 2>/dev/null || true
  local kept=() p
  for p in "${SERVER_PIDS[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
  SERVER_PIDS=("${kept[@]}")
}

stop_all_servers() {
  local pid
  for pid in "${SERVER_PIDS[@]}"; do stop_server "$pid"; done
  SERVER_PIDS=()
}

# CPU seconds (user + system, all threads) the process $1 has used so far.
cpu_seconds() {
  local stat rest
  stat=$(cat "/proc/$1/stat") || return 1
  rest=${stat##*) }
  # utime and stime are fields 14 and 15; after the command they are 12 and 13.
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($12 + $13) / hz }' <<<"$rest"
}

# Resident memory of process $1 in kB.
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# The servers this run can compare against: hello and ceiling always, the
# peers whose programs are installed.
available_servers() {
  local s list=(hello)
  for s in nginx h2o; do
    if command -v "$s" >/dev/null 2>&1; then list+=("$s"); else log "note: $s is not installed; it is left out"; fi
  done
  list+=(ceiling)
  echo "${list[@]}"
}

# $1: the most connections a peer must take.
write_peer_configs() {
  write_nginx_conf "${1:-4096}"
  write_h2o_conf
}

trap 'stop_all_servers' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
