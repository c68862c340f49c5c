#!/usr/bin/env bash
# Runs the stress scenarios, each against a fresh service process on
# 127.0.0.1:3000. Usage: run.sh <build dir> [a b c d e f g h]
#   a soak             b open-files exhaustion   c slow peers
#   d stalled reader   e churn                   f error answers delivered
#   g idle connections h held bodies
set -euo pipefail

build=$(cd "${1:?usage: run.sh <build dir> [scenarios]}" && pwd)
shift
scenarios=("$@")
((${#scenarios[@]})) || scenarios=(a b c d e f g h)
here=$(cd "$(dirname "$0")" && pwd)

# In a network namespace of its own (when root may make one), port 3000 and
# tens of thousands of loopback connections meet no other program.
if [[ -z ${HELLO_STRESS_NETNS:-} && $(id -u) == 0 ]] && unshare --net true 2>/dev/null; then
  exec env HELLO_STRESS_NETNS=1 unshare --net bash -c 'ip link set lo up && exec bash "$0" "$@"' \
    "$here/run.sh" "$build" "${scenarios[@]}"
fi

service=$build/hello-backend
work=$(mktemp -d)
service_pid=""
results=()

stop_service() {
  if [[ -n $service_pid ]]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=""
  fi
}
cleanup() {
  stop_service
  rm -rf "$work"
}
trap cleanup EXIT

listening() { (exec 3<>/dev/tcp/127.0.0.1/3000) 2>/dev/null; }

# Starts the service (after any prefix command such as prlimit) and waits
# until it accepts connections and has printed its banner.
start_service() {
  for _ in $(seq 1 100); do listening || break; sleep 0.1; done
  if listening; then
    echo "port 3000 is taken by another program" >&2
    return 1
  fi
  "$@" "$service" >"$work/stdout" 2>"$work/stderr" &
  service_pid=$!
  for _ in $(seq 1 100); do listening && break; sleep 0.05; done
  sleep 0.2
  banner_bytes=$(stat -c %s "$work/stdout")
}

# Stops the service and fails the scenario if it wrote anything after its
# banner, or ended on its own.
finish_service() {
  local name=$1 status=$2
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "the service is no longer running" >&2
    status=1
  fi
  stop_service
  if [[ $(stat -c %s "$work/stdout") != "$banner_bytes" || -s $work/stderr ]]; then
    echo "the service printed while serving:" >&2
    tail -c +"$((banner_bytes + 1))" "$work/stdout" >&2
    cat "$work/stderr" >&2
    status=1
  fi
  if ((status == 0)); then results+=("PASS $name"); else results+=("FAIL $name"); fi
}

run_scenario() {
  local name=$1 limit=$2
  shift 2
  echo
  echo "=== $name"
  local status=0
  timeout "$limit" "$@" --pid "$service_pid" --port 3000 || status=$?
  finish_service "$name" "$status"
}

hard_nofile=$(ulimit -Hn)
[[ $hard_nofile == unlimited ]] && hard_nofile=1048576
idle=$((hard_nofile - 1000))
((idle > 19000)) && idle=19000
: "${STRESS_IDLE_CONNECTIONS:=$idle}"
# Held bodies beyond the memory budget go to temporary files: 4 MiB of disk
# each in $TMPDIR (else /var/tmp). Fewer connections when it lacks the room
# for all of them with 4 GiB to spare.
: "${STRESS_HELD_BODIES:=2000}"
body_dir=${TMPDIR:-/var/tmp}
free_mib=$(df -Pm "$body_dir" | awk 'NR == 2 { print $4 }')
if ((free_mib < STRESS_HELD_BODIES * 4 + 4096)); then
  STRESS_HELD_BODIES=$(((free_mib - 4096) / 4))
  ((STRESS_HELD_BODIES < 0)) && STRESS_HELD_BODIES=0
  echo "held bodies: $body_dir has $free_mib MiB free, so $STRESS_HELD_BODIES connections" >&2
fi

for s in "${scenarios[@]}"; do
  case $s in
    a) start_service && run_scenario soak 1200 "$build/stress/stress-Soak" --requests "${STRESS_SOAK_REQUESTS:-10000000}" ;;
    b) start_service prlimit --nofile=256:256 -- && run_scenario "open-files exhaustion" 120 "$build/stress/stress-OpenFilesExhaustion" ;;
    c) start_service && run_scenario "slow peers" 300 "$build/stress/stress-SlowPeers" ;;
    d) start_service && run_scenario "stalled reader" 300 "$build/stress/stress-StalledReader" ;;
    e) start_service && run_scenario churn 600 "$build/stress/stress-Churn" ;;
    f) start_service && run_scenario "error answers delivered" 600 "$build/stress/stress-ErrorDelivery" ;;
    g) start_service && run_scenario "idle connections" 600 "$build/stress/stress-IdleConnections" \
      --connections "$STRESS_IDLE_CONNECTIONS" --sources 8 ;;
    h) start_service && run_scenario "held bodies" 1200 "$build/stress/stress-HeldBodies" \
      --connections "$STRESS_HELD_BODIES" ;;
    *) echo "unknown scenario $s" >&2; exit 2 ;;
  esac
done

echo
echo "=== summary"
failed=0
for r in "${results[@]}"; do
  echo "$r"
  [[ $r == FAIL* ]] && failed=1
done
exit "$failed"
