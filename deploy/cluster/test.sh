#!/usr/bin/env bash
# `make cluster-test`: three copies of the service, each in a network
# namespace of its own, behind HAProxy running the shipped configuration
# (deploy/haproxy/haproxy.cfg, with this run's server lines). It measures
# requests per second through the balancer with one copy and with three,
# kills one copy with SIGKILL in the middle of a run and counts failed
# requests, times how long HAProxy takes to mark the copy down and, once it
# is restarted, up again, and then removes every namespace and process it
# made, by PID or by name, whichever way it ends.
#
# All traffic stays on loopback addresses inside namespaces made here:
# HAProxy and wrk run in a namespace of their own and reach each copy at
# 127.0.0.1:3000 inside the copy's namespace (HAProxy's `namespace` option).
#
# Usage: test.sh <binary>   (as root; needs ip, haproxy, wrk, curl, python3)
# Environment:
#   CLUSTER=process (default) runs the binary; CLUSTER=podman runs the image
#     (IMAGE, default localhost/hello-backend:latest; make image builds it)
#   CLUSTER_SECONDS      length of each throughput run (default 3)
#   CLUSTER_CONNECTIONS  wrk connections (default 32)
#   CLUSTER_TIME_LIMITS=1  also fail when marking down or up takes over 1.5 s
#     (make cluster-test sets it; timings on a loaded machine vary)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
deploy=$(cd "$here/.." && pwd)
binary=$(realpath "$1")
mode=${CLUSTER:-process}
image=${IMAGE:-localhost/hello-backend:latest}
run_seconds=${CLUSTER_SECONDS:-3}
connections=${CLUSTER_CONNECTIONS:-32}
time_limits=${CLUSTER_TIME_LIMITS:-0}
export CONTAINERS_CONF=${CONTAINERS_CONF:-$deploy/image/containers.conf}

id=$$
lb_ns=hello-lb-$id
copy_ns=(hello-c1-$id hello-c2-$id hello-c3-$id)
copy_name=(copy1 copy2 copy3)
container=(hello-cluster-$id-1 hello-cluster-$id-2 hello-cluster-$id-3)
scratch=$(mktemp -d /tmp/hello-cluster.XXXXXX)
admin=$scratch/admin.sock
admin_tool=$here/haproxy_admin.py

made_ns=()
made_pids=()
made_containers=()
copy_pid=("" "" "")

log() { printf '%s\n' "$*" >&2; }

# Ends every process and container this run started and deletes its
# namespaces; safe to run twice.
cleanup() {
  local pid name ns
  for pid in "${made_pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  for pid in "${made_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  made_pids=()
  for name in "${made_containers[@]}"; do
    podman rm --force --time 0 "$name" >/dev/null 2>&1 || true
  done
  made_containers=()
  for ns in "${made_ns[@]}"; do
    ip netns delete "$ns" 2>/dev/null || true
  done
  made_ns=()
  [[ -n ${KEEP_SCRATCH:-} ]] || rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

passed=0
failed=0
check() {  # check <description> <command...>
  local what=$1
  shift
  if "$@"; then
    echo "ok - $what"
    passed=$((passed + 1))
  else
    echo "not ok - $what"
    failed=$((failed + 1))
  fi
}

for tool in ip haproxy wrk curl python3; do
  command -v "$tool" >/dev/null || { log "cluster test: $tool is missing"; exit 1; }
done
[[ $mode == process || $mode == podman ]] || { log "CLUSTER is process or podman, not $mode"; exit 1; }
if [[ $mode == podman ]]; then
  command -v podman >/dev/null || { log "cluster test: podman is missing"; exit 1; }
  podman image exists "$image" || { log "no image $image (make image builds it)"; exit 1; }
fi

new_ns() {
  ip netns add "$1"
  made_ns+=("$1")
  ip -n "$1" link set lo up
}
in_ns() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}
now() { echo "$EPOCHREALTIME"; }
elapsed_ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%d", (b - a) * 1000 }'; }

# Starts copy $1 (0-based) and waits until it answers.
start_copy() {
  local i=$1 ns=${copy_ns[$1]}
  if [[ $mode == process ]]; then
    ip netns exec "$ns" "$binary" >>"$scratch/copy$i.out" 2>>"$scratch/copy$i.err" &
    copy_pid[i]=$!
    made_pids+=("$!")
  elif podman container exists "${container[i]}"; then
    podman start "${container[i]}" >/dev/null
  else
    made_containers+=("${container[i]}")
    podman run --detach --quiet --name "${container[i]}" --read-only --cap-drop=all \
      --security-opt=no-new-privileges --network "ns:/run/netns/$ns" "$image" >/dev/null
  fi
  local _
  for _ in $(seq 1 200); do
    [[ $(in_ns "$ns" curl -s --max-time 1 http://127.0.0.1:3000/api 2>/dev/null) == "Hello, Backend" ]] && return 0
    sleep 0.025
  done
  log "copy $((i + 1)) did not start answering"
  return 1
}

kill_copy() {
  local i=$1
  if [[ $mode == process ]]; then
    kill -KILL "${copy_pid[i]}"
    wait "${copy_pid[i]}" 2>/dev/null || true
  else
    podman kill --signal KILL "${container[i]}" >/dev/null
  fi
}

# The service processes (for CPU time): the copies, or the services under
# each container's init.
service_pids() {
  local i
  for i in 0 1 2; do
    if [[ $mode == process ]]; then
      echo "${copy_pid[i]}"
    else
      pgrep -P "$(podman inspect --format '{{.State.Pid}}' "${container[i]}")" | head -1
    fi
  done
}
cpu_ticks() {  # user + system time of the PIDs given, in clock ticks
  local total=0 pid fields
  for pid in "$@"; do
    if [[ -r /proc/$pid/stat ]]; then
      fields=$(sed 's/^.*) //' "/proc/$pid/stat")
      total=$((total + $(awk '{ print $12 + $13 }' <<<"$fields")))
    fi
  done
  echo "$total"
}

admin() { python3 "$admin_tool" "$admin" "$@"; }

# Starts wrk in namespace $1 against $2 for $3 seconds, writing to file $4;
# its PID is recorded, so that it ends with the run whatever happens.
start_load() {
  ip netns exec "$1" wrk -t1 -c"$connections" -d"$3s" --timeout 2s -s "$here/load.lua" "$2" >"$4" 2>&1 &
  load_pid=$!
  made_pids+=("$load_pid")
}
result_of() { grep '^RESULT' "$1" || echo "RESULT requests=0 duration_us=1"; }
# Runs wrk from namespace $1 against $2 for $3 seconds; prints its RESULT line.
load() {
  start_load "$1" "$2" "$3" "$scratch/load.out"
  wait "$load_pid" || true
  result_of "$scratch/load.out"
}
field() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<<" $2"; }
per_second() { awk -v r="$(field requests "$1")" -v d="$(field duration_us "$1")" 'BEGIN { printf "%.0f", r / (d / 1e6) }'; }
failures() {
  local f=0 k
  for k in connect read write status timeout; do f=$((f + $(field "$k" "$1"))); done
  echo "$f"
}

echo "# mode: $mode, $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"

# --- three copies, each in its own namespace
new_ns "$lb_ns"
for i in 0 1 2; do
  new_ns "${copy_ns[i]}"
  start_copy "$i"
done
check "three copies answer inside their namespaces" true

# --- HAProxy with the shipped configuration and this run's copies
config=$scratch/haproxy.cfg
sed -e '/^    # --- copies/,$d' -e 's/^    bind :8080$/    bind 127.0.0.1:8080/' "$deploy/haproxy/haproxy.cfg" >"$config"
for i in 0 1 2; do
  echo "    server ${copy_name[i]} 127.0.0.1:3000 namespace ${copy_ns[i]}" >>"$config"
done
check "the shipped configuration keeps its health checks and retries" \
  grep -q '^    retry-on conn-failure empty-response response-timeout$' "$config"
cat >"$scratch/admin.cfg" <<EOF
global
    stats socket $admin mode 600 level admin
EOF
haproxy -c -q -f "$config" -f "$scratch/admin.cfg" || { log "haproxy rejects the configuration"; exit 1; }
# Started straight from this shell (not through a function) so that $! is
# HAProxy itself: ip netns exec becomes the program it runs.
ip netns exec "$lb_ns" haproxy -db -f "$config" -f "$scratch/admin.cfg" >"$scratch/haproxy.log" 2>&1 &
haproxy_pid=$!
made_pids+=("$haproxy_pid")
# (Each call of the admin tool starts Python, slow on a busy machine: one
# call waits for all three.)
if ! admin wait hello_copies copy1,copy2,copy3 UP 10; then
  log "the copies never all came up"
  cat "$scratch/haproxy.log" >&2
  exit 1
fi
check "HAProxy marks all three copies up" true
balancer=http://127.0.0.1:8080/api
check "GET /api through the balancer" \
  test "$(in_ns "$lb_ns" curl -s --max-time 2 "$balancer")" = "Hello, Backend"
head_status=$(in_ns "$lb_ns" curl -sI --max-time 2 "$balancer" | head -1 | tr -d '\r')
check "HEAD /api through the balancer ($head_status)" test "$head_status" = "HTTP/1.1 200 OK"

# --- throughput: one copy, then three, through the balancer; and one copy
# straight, for what the balancer costs
measure() {  # measure <label> <url>
  local label=$1 url=$2 before_lb before_copies after_lb after_copies result
  local pids
  pids=$(service_pids | tr '\n' ' ')
  before_lb=$(cpu_ticks "$haproxy_pid")
  # shellcheck disable=SC2086
  before_copies=$(cpu_ticks $pids)
  load "$lb_ns" "$url" "$run_seconds" >"$scratch/result"
  result=$(cat "$scratch/result")
  after_lb=$(cpu_ticks "$haproxy_pid")
  # shellcheck disable=SC2086
  after_copies=$(cpu_ticks $pids)
  local hz
  hz=$(getconf CLK_TCK)
  printf '# %-34s %8s requests/s  p99 %6s us  CPU s: HAProxy %5.2f, copies %5.2f  failed %s\n' "$label" \
    "$(per_second "$result")" "$(field p99_us "$result")" \
    "$(awk -v t=$((after_lb - before_lb)) -v hz="$hz" 'BEGIN { print t / hz }')" \
    "$(awk -v t=$((after_copies - before_copies)) -v hz="$hz" 'BEGIN { print t / hz }')" \
    "$(failures "$result")"
  last_result=$result
}
echo "# throughput: wrk -t1 -c$connections for ${run_seconds}s each, everything sharing $(nproc) CPUs"
# Straight to one copy: wrk runs in that copy's namespace for this one run.
load "${copy_ns[0]}" http://127.0.0.1:3000/api "$run_seconds" >"$scratch/result"
direct=$(cat "$scratch/result")
printf '# %-34s %8s requests/s  p99 %6s us\n' "one copy, no balancer" "$(per_second "$direct")" "$(field p99_us "$direct")"
admin cmd "set server hello_copies/copy2 state maint; set server hello_copies/copy3 state maint" >/dev/null
measure "one copy through the balancer" "$balancer"
one=$last_result
admin cmd "set server hello_copies/copy2 state ready; set server hello_copies/copy3 state ready" >/dev/null
admin wait hello_copies copy2,copy3 UP 10 || true
measure "three copies through the balancer" "$balancer"
three=$last_result
check "no failed requests with one copy" test "$(failures "$one")" = 0
check "no failed requests with three copies" test "$(failures "$three")" = 0
check "requests went through with one copy and with three" \
  test "$(field requests "$one")" -gt 0 -a "$(field requests "$three")" -gt 0

# --- failover: copy 2 killed with SIGKILL in the middle of a run
failover_seconds=$((run_seconds + 2))
start_load "$lb_ns" "$balancer" "$failover_seconds" "$scratch/failover.out"
sleep 1
killed_at=$(now)
kill_copy 1
down=
if admin wait hello_copies copy2 DOWN 10; then down=$(now); fi
restarted_at=$(now)
start_copy 1
# A container takes a while to start; from here on the copy answers, and
# the rest is the balancer's own delay.
answering_at=$(now)
up=
if admin wait hello_copies copy2 UP 10; then up=$(now); fi
wait "$load_pid" || true
failover=$(result_of "$scratch/failover.out")

# HAProxy's log stamps each change of state to the microsecond when it makes
# it; the waits above return later on a busy machine (each starts Python).
logged_at() {  # logged_at <text after the server's name> [not before]
  local stamp
  stamp=$(awk -v what="Server hello_copies/copy2 is $1" 'index($0, what) == 34 { print $1 }' "$scratch/haproxy.log" |
    while read -r iso; do
      t=$(date -d "$iso" +%s.%N)
      awk -v t="$t" -v from="${2:-0}" 'BEGIN { exit !(t >= from) }' && { echo "$t"; break; }
    done)
  echo "$stamp"
}
down_seen=$(logged_at "DOWN" "$killed_at")
up_seen=$(logged_at "UP," "$restarted_at")
down_ms=$(elapsed_ms "$killed_at" "${down_seen:-${down:-$killed_at}}")
up_ms=$(elapsed_ms "$answering_at" "${up_seen:-${up:-$answering_at}}")
start_ms=$(elapsed_ms "$restarted_at" "$answering_at")
# HAProxy's checks may see the copy answer before this script's own probe does.
((up_ms >= 0)) || up_ms=0
echo "# failover: $(field requests "$failover") requests in ${failover_seconds}s, $(failures "$failover") failed" \
  "(connect $(field connect "$failover"), read $(field read "$failover"), write $(field write "$failover")," \
  "status $(field status "$failover"), timeout $(field timeout "$failover")), p99 $(field p99_us "$failover") us"
echo "# failover: marked down ${down_ms} ms after the kill; restarted, answering ${start_ms} ms later," \
  "marked up ${up_ms} ms after that"
check "copy 2 marked down after the kill" test -n "$down"
check "copy 2 marked up again after the restart" test -n "$up"
check "0 failed requests while a copy died" test "$(failures "$failover")" = 0
check "requests went through during the failover" test "$(field requests "$failover")" -gt 0
if [[ $time_limits == 1 ]]; then
  check "marked down within 1.5 s (${down_ms} ms)" test "$down_ms" -le 1500
  check "marked up within 1.5 s of answering again (${up_ms} ms)" test "$up_ms" -le 1500
fi
if [[ -s $scratch/haproxy.log ]]; then
  echo "# HAProxy's log (errors and state changes):"
  sed 's/^/#   /' "$scratch/haproxy.log" | tail -n 20
fi

# --- everything made here goes away
pids_made=("${made_pids[@]}")
cleanup
trap - EXIT
left=()
for pid in "${pids_made[@]}"; do
  kill -0 "$pid" 2>/dev/null && left+=("$pid")
done
check "no process of this run is left (${#pids_made[@]} started)" test "${#left[@]}" = 0
check "no namespace of this run is left" bash -c "! ip netns list | grep -q -- '-$id\\b'"
if [[ $mode == podman ]]; then
  check "no container of this run is left" bash -c "! podman ps -a --format '{{.Names}}' | grep -q -- 'hello-cluster-$id-'"
fi

echo "# cluster checks: $passed ok, $failed not ok"
[[ $failed -eq 0 ]]
