#!/usr/bin/env bash
# Three copies of the binary behind HAProxy, one copy killed mid-run: no
# request may fail (deploy/cluster/test.sh, with shorter runs). Needs root
# that may make network namespaces, and haproxy and wrk (make test installs
# them); elsewhere it says SKIP and passes.
# Usage: cluster.test.sh <binary> <build dir>
set -euo pipefail

binary=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "SKIP - cluster test: $*"; exit 0; }

[[ $(id -u) == 0 ]] || skip "needs root to make network namespaces"
probe=hello-probe-$$
ip netns add "$probe" 2>/dev/null || skip "this machine lets no one make network namespaces"
ip netns delete "$probe"
for tool in haproxy wrk curl python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (make test installs it)"
done
# Sanitizer builds are several times slower and add nothing to what this
# checks; the release binary is the one the copies run.
if readelf -d "$binary" 2>/dev/null | grep -q NEEDED; then
  skip "runs only with the static release binary"
fi

CLUSTER=process CLUSTER_SECONDS=${CLUSTER_SECONDS:-2} exec bash "$here/../../deploy/cluster/test.sh" "$binary"
