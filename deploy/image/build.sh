#!/usr/bin/env bash
# `make image`: builds the container image from the static release binary
# with podman, without pulling anything, and exports it as an OCI archive.
# Usage: build.sh <static binary> <output dir>
# Environment: IMAGE (default localhost/hello-backend:latest).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
binary=$1
out=$2
image=${IMAGE:-localhost/hello-backend:latest}
export CONTAINERS_CONF=${CONTAINERS_CONF:-$here/containers.conf}

[[ -x $binary ]] || { echo "no binary at $binary (make build makes it)" >&2; exit 1; }
# FROM scratch holds no libraries, so anything linked dynamically would not start.
if readelf -d "$binary" 2>/dev/null | grep -q NEEDED; then
  echo "$binary is linked dynamically; the image needs the static release build" >&2
  exit 1
fi
init=
for candidate in /usr/bin/catatonit /usr/libexec/podman/catatonit /usr/bin/tini-static; do
  [[ -x $candidate ]] && { init=$(realpath "$candidate"); break; }
done
[[ -n $init ]] || { echo "no static init found (Debian's catatonit provides one)" >&2; exit 1; }
if readelf -d "$init" 2>/dev/null | grep -q NEEDED; then
  echo "$init is linked dynamically; the image needs a static init" >&2
  exit 1
fi

context=$out/image-context
rm -rf "$context"
mkdir -p "$context"
cp "$binary" "$context/hello-backend"
strip "$context/hello-backend" 2>/dev/null || true
cp "$init" "$context/catatonit"
chmod 0755 "$context/hello-backend" "$context/catatonit"

podman build --quiet --pull=never --file "$here/Containerfile" --tag "$image" "$context" >/dev/null
archive=$out/hello-backend-image.tar
rm -f "$archive"
podman save --quiet --format oci-archive --output "$archive" "$image"
echo "image $image: $(podman image inspect --format '{{.Size}}' "$image") bytes; archive $archive: $(stat -c %s "$archive") bytes"
