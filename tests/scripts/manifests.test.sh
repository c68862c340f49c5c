#!/usr/bin/env bash
# The Kubernetes manifests in deploy/kubernetes pass the offline checker
# (deploy/manifest-check), and the checker refuses broken ones: the broken
# Deployment in its test data, and the shipped manifests each with one fault
# put in. Every case runs in one checker run (one compiler start).
# Usage: manifests.test.sh <binary> <build dir>
set -euo pipefail

build=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
manifests=$source_dir/deploy/kubernetes
checker=$source_dir/deploy/manifest-check
work=$build/manifest-check
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The manifests do not depend on how the binary was built: the release
# suite checks them, the sanitizer suites need not again.
if readelf -d "$(realpath "$1")" 2>/dev/null | grep -q NEEDED; then
  echo "SKIP - manifest checks (the release suite runs them)"
  exit 0
fi

for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "$tool is needed for the manifest checks (make deps installs nodejs)" >&2; exit 1; }
done

# The checker's packages, pinned by the lock file, installed in the build
# folder once per change of the lock.
mkdir -p "$work"
if ! cmp -s "$checker/package-lock.json" "$work/node_modules/.hello-lock.json"; then
  cp "$checker/package.json" "$checker/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error) >&2
  cp "$checker/package-lock.json" "$work/node_modules/.hello-lock.json"
fi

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

# One fault each, put into a copy of the shipped manifests:
# name | file | sed program | text the checker must print
cases=(
  "misspelt field name|deployment.yaml|s/^  replicas: 3$/  replica: 3/|\"replica\"' does not exist"
  "replicas as a string|deployment.yaml|s/^  replicas: 3$/  replicas: \"3\"/|replicas must be integer"
  "container port missing|deployment.yaml|/containerPort: 3000/d|must have required property containerPort"
  "selector misses the pod labels|deployment.yaml|15s/hello-backend/hello-frontend/|selector does not match the pod template's labels"
  "readiness probe on an unknown port|deployment.yaml|65s/port: http/port: htp/|readinessProbe names no port of the container (htp)"
  "liveness probe on another port number|deployment.yaml|73s/port: http/port: 8080/|livenessProbe names no port of the container (8080)"
  "writable root|deployment.yaml|s/readOnlyRootFilesystem: true/readOnlyRootFilesystem: false/|must set readOnlyRootFilesystem"
  "service-account token mounted|deployment.yaml|/automountServiceAccountToken/d|must not mount a service-account token"
  "capabilities kept|deployment.yaml|s/- ALL/- NET_RAW/|must drop ALL capabilities"
  "no memory limit|deployment.yaml|/memory: 128Mi/d|has no memory limits"
  "rollout below the replicas|deployment.yaml|s/maxUnavailable: 0/maxUnavailable: 1/|must never go below the replicas"
  "unknown API version|deployment.yaml|s#^apiVersion: apps/v1#apiVersion: extensions/v1beta1#|unknown apiVersion and kind"
  "service selects no pod|service.yaml|11s/hello-backend/hello-backnd/|selector matches no pod"
  "service on an unknown port|service.yaml|s/targetPort: http/targetPort: web/|targetPort web names no container port"
  "service field misspelt|service.yaml|s/^  selector:/  selectors:/|\"selectors\"' does not exist"
  "budget blocks every drain|poddisruptionbudget.yaml|s/maxUnavailable: 1/maxUnavailable: 0/|blocks every drain"
  "budget selects no pod|poddisruptionbudget.yaml|12s/hello-backend/hello-backnd/|selector matches no pod"
  "autoscaler aims at another Deployment|horizontalpodautoscaler.yaml|12s/hello-backend/hello-backnd/|scaleTargetRef Deployment/hello-backnd"
  "autoscaler below the replicas|horizontalpodautoscaler.yaml|s/minReplicas: 3/minReplicas: 2/|minReplicas is below"
  "not YAML|service.yaml|\$a\\  - [unclosed|is not YAML"
)

args=(--set shipped "$manifests"/*.yaml)
args+=(--set testdata "$checker/testdata/broken-deployment.yaml")
n=0
for row in "${cases[@]}"; do
  IFS='|' read -r name file program expected <<<"$row"
  n=$((n + 1))
  dir=$scratch/case$n
  mkdir -p "$dir"
  cp "$manifests"/*.yaml "$dir/"
  sed -i -e "$program" "$dir/$file"
  # A fault that no longer applies (the manifest changed) must not pass silently.
  check "fault put in: $name" bash -c "! cmp -s '$manifests/$file' '$dir/$file'"
  args+=(--set "case$n" "$dir"/*.yaml)
done

out=$scratch/checker.out
status=0
node "$checker/check.cjs" "$work" "${args[@]}" >"$out" 2>&1 || status=$?
set_lines() { grep "^$1: " "$out" || true; }

summary=$(set_lines shipped | tail -1)
check "shipped manifests pass ($summary)" grep -q '^shipped: 4 objects in 4 files, 0 problems$' "$out"
set_lines shipped | grep -v ' 0 problems$' || true
check "the checker fails when anything is broken (status $status)" test "$status" = 1

while IFS= read -r expected; do
  check "broken Deployment in the test data refused: $expected" grep -qF -- "$expected" <(set_lines testdata)
done < <(sed -n 's/^# expect: //p' "$checker/testdata/broken-deployment.yaml")

n=0
for row in "${cases[@]}"; do
  IFS='|' read -r name file program expected <<<"$row"
  n=$((n + 1))
  if set_lines "case$n" | grep -qF -- "$expected"; then
    check "refused: $name" true
  else
    echo "# expected \"$expected\"; the checker printed:"
    set_lines "case$n" | sed 's/^/#   /'
    check "refused: $name" false
  fi
done

echo "# manifest checks: $passed ok, $failed not ok"
[[ $failed -eq 0 ]]
