#!/usr/bin/env bash
# Runs the image as an operator would (read-only root, every capability
# dropped, no new privileges) in a network namespace of its own, and checks
# what it promises: it answers GET /api, runs as the non-root user with no
# capabilities on a read-only root, holds nothing but the init and the
# binary, and ends on podman stop's SIGTERM without waiting for the kill.
# Usage: test.sh [OCI archive]   (needs root and podman; make image first)
# Environment: IMAGE (default localhost/hello-backend:latest).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
archive=${1:-}
image=${IMAGE:-localhost/hello-backend:latest}
export CONTAINERS_CONF=${CONTAINERS_CONF:-$here/containers.conf}
netns=hello-image-$$
name=hello-image-test-$$
made_netns=
made_container=

cleanup() {
  if [[ -n $made_container ]]; then podman rm --force --time 0 "$name" >/dev/null 2>&1 || true; fi
  if [[ -n $made_netns ]]; then ip netns delete "$netns" 2>/dev/null || true; fi
}
trap cleanup EXIT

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

if [[ -n $archive ]]; then
  loaded=$(podman load --input "$archive" 2>&1) || true
  check "the OCI archive loads ($archive)" grep -q "Loaded image" <<<"$loaded"
fi
podman image exists "$image" || { echo "no image $image (make image builds it)" >&2; exit 1; }
echo "# image $image: $(podman image inspect --format '{{.Size}}' "$image") bytes"

config=$(podman image inspect --format '{{.Config.User}}|{{json .Config.Entrypoint}}|{{json .Config.ExposedPorts}}' "$image")
check "image runs as 65532:65532" test "${config%%|*}" = 65532:65532
check "process 1 is the init, which runs the service" grep -qF '["/sbin/init","--","/usr/bin/hello-backend"]' <<<"$config"

podman create --quiet --name "$name" "$image" >/dev/null && made_container=1
listing=$(podman export "$name" | tar -t | grep -v '/$' | sort | tr '\n' ' ')
podman rm --force "$name" >/dev/null && made_container=
check "the image holds the init and the binary, nothing else ($listing)" test "$listing" = "sbin/init usr/bin/hello-backend "

ip netns add "$netns" && made_netns=1
ip -n "$netns" link set lo up
podman run --detach --quiet --name "$name" --read-only --cap-drop=all --security-opt=no-new-privileges \
  --network "ns:/run/netns/$netns" "$image" >/dev/null && made_container=1

in_ns() { ip netns exec "$netns" "$@"; }
body=
for _ in $(seq 1 100); do
  body=$(in_ns curl -s --max-time 2 -w '|%{http_code}' http://127.0.0.1:3000/api || true)
  [[ $body == *'|200' ]] && break
  sleep 0.05
done
check "GET /api answers the greeting" test "$body" = "Hello, Backend|200"

init_pid=$(podman inspect --format '{{.State.Pid}}' "$name")
service_pid=$(pgrep -P "$init_pid" | head -1 || true)
check "the service runs under the init" test -n "$service_pid"
if [[ -n $service_pid ]]; then
  status=/proc/$service_pid/status
  check "service runs as user and group 65532" \
    bash -c "grep -q '^Uid:[[:space:]]*65532[[:space:]]*65532[[:space:]]*65532[[:space:]]*65532$' $status &&
             grep -q '^Gid:[[:space:]]*65532[[:space:]]*65532[[:space:]]*65532[[:space:]]*65532$' $status"
  for cap in CapInh CapPrm CapEff CapBnd CapAmb; do
    check "$cap is empty" grep -q "^$cap:[[:space:]]*0000000000000000$" "$status"
  done
  check "no new privileges" grep -q '^NoNewPrivs:[[:space:]]*1$' "$status"
  check "its root file system is read-only" \
    awk '$5 == "/" { split($6, o, ","); for (i in o) if (o[i] == "ro") found = 1 } END { exit !found }' \
      "/proc/$service_pid/mountinfo"
  check "not even root can write to its root" bash -c "! touch /proc/$service_pid/root/written 2>/dev/null"
fi

# podman stop sends SIGTERM and kills after 10 s; an exit status of 143
# (128 + SIGTERM) means the signal ended it, 137 would mean the kill did.
started=$(date +%s%N)
podman stop --time 10 "$name" >/dev/null
stopped=$(date +%s%N)
echo "# podman stop took $(((stopped - started) / 1000000)) ms"
code=$(podman inspect --format '{{.State.ExitCode}}' "$name")
check "SIGTERM ends it (exit status $code, 143 expected)" test "$code" = 143
podman rm --force "$name" >/dev/null && made_container=

echo "# image checks: $passed ok, $failed not ok"
[[ $failed -eq 0 ]]
