#!/usr/bin/env bash
# Builds the container image from the binary under test and runs it
# (deploy/image/test.sh): the greeting, the non-root user, no capabilities,
# a read-only root, and a stop on SIGTERM. Needs root and podman (make image
# installs it); elsewhere it says SKIP and passes.
# Usage: image.test.sh <binary> <build dir>
set -euo pipefail

binary=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
deploy=$here/../../deploy
skip() { echo "SKIP - image test: $*"; exit 0; }

[[ $(id -u) == 0 ]] || skip "needs root"
command -v podman >/dev/null || skip "podman is not installed (make image installs it)"
ip netns add "hello-probe-$$" 2>/dev/null || skip "this machine lets no one make network namespaces"
ip netns delete "hello-probe-$$"
if readelf -d "$binary" 2>/dev/null | grep -q NEEDED; then
  skip "the image holds only the static release binary"
fi

scratch=$(mktemp -d)
export IMAGE=localhost/hello-backend:test-$$
export CONTAINERS_CONF=$deploy/image/containers.conf
cleanup() {
  podman image rm --force "$IMAGE" >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

bash "$deploy/image/build.sh" "$binary" "$scratch"
bash "$deploy/image/test.sh" "$scratch/hello-backend-image.tar"
