#!/usr/bin/env bash
# Real clients against the real binary on port 3000: curl, Python's
# http.client, the h11 parser (Debian's python3-h11) and Node.js's fetch.
# Usage: realclients.test.sh <binary> <build dir>
set -euo pipefail

binary=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)

# In a network namespace of its own (when root may make one), port 3000
# meets no other program running on the machine.
if [[ -z ${HELLO_REALCLIENTS_NETNS:-} && $(id -u) == 0 ]] && unshare --net true 2>/dev/null; then
  exec env HELLO_REALCLIENTS_NETNS=1 unshare --net bash -c 'ip link set lo up && exec bash "$0" "$@"' \
    "$here/realclients.test.sh" "$binary" "$2"
fi
work=$(mktemp -d)
server_pid=""
failures=0

cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

listening() { (exec 3<>/dev/tcp/127.0.0.1/3000) 2>/dev/null; }

# Another run may still hold the port for a moment.
for _ in $(seq 1 300); do listening || break; sleep 0.1; done
if listening; then
  echo "port 3000 is taken by another program" >&2
  exit 1
fi

"$binary" >"$work/stdout" 2>"$work/stderr" &
server_pid=$!
for _ in $(seq 1 100); do listening && break; sleep 0.05; done
listening || { echo "the service did not start listening" >&2; cat "$work/stderr" >&2; exit 1; }

base=http://127.0.0.1:3000
mask_date() { sed -E 's/^(Date: ).*$/\1<date>\r/'; }

# --- curl: several URLs on one kept-alive connection.
curl -sv -w '|%{http_code}|%{num_connects}\n' "$base/api" "$base/API/" "$base/missing" "$base/api?x=1" \
  >"$work/curl-reuse.out" 2>"$work/curl-reuse.err" || true
expected=$'Hello, Backend|200|1\nHello, Backend|200|0\nCannot GET /missing|404|0\nHello, Backend|200|0'
if [[ $(cat "$work/curl-reuse.out") == "$expected" ]]; then
  pass "curl: four URLs, statuses and bodies"
else
  fail "curl: four URLs gave: $(cat "$work/curl-reuse.out")"
fi
reused=$(grep -c 'Re-using existing connection' "$work/curl-reuse.err" || true)
connects=$(grep -c 'Connected to 127.0.0.1' "$work/curl-reuse.err" || true)
if [[ $reused == 3 && $connects == 1 ]]; then
  pass "curl: one connection re-used for every URL"
else
  fail "curl: re-used $reused times over $connects connections"
fi

# --- curl -I: HEAD.
curl -sI "$base/api" | mask_date >"$work/curl-head.out" || true
expected=$'HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 14\r\n\r'
if [[ $(cat "$work/curl-head.out") == "$expected" ]]; then
  pass "curl -I: HEAD head"
else
  fail "curl -I gave: $(od -c "$work/curl-head.out" | head -20)"
fi

# --- curl -0: HTTP/1.0, closed after the answer.
curl -s0 -D "$work/curl-10.head" -o "$work/curl-10.body" -v "$base/api" 2>"$work/curl-10.err" || true
expected=$'HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 14\r\nConnection: close\r\n\r'
if [[ $(mask_date <"$work/curl-10.head") == "$expected" && $(cat "$work/curl-10.body") == "Hello, Backend" ]] &&
  grep -q '^> GET /api HTTP/1.0' "$work/curl-10.err"; then
  pass "curl -0: HTTP/1.0 request answered and closed"
else
  fail "curl -0 gave: $(cat "$work/curl-10.head" "$work/curl-10.body")"
fi

# --- curl with Expect: 100-continue and a body.
curl -sv -X GET -H 'Expect: 100-continue' --data-binary 'twelve bytes' -w '|%{http_code}' "$base/api" \
  >"$work/curl-continue.out" 2>"$work/curl-continue.err" || true
if [[ $(cat "$work/curl-continue.out") == "Hello, Backend|200" ]] &&
  grep -q '^< HTTP/1.1 100 Continue' "$work/curl-continue.err" &&
  grep -q '^> Expect: 100-continue' "$work/curl-continue.err"; then
  pass "curl: interim answer, then the body sent and the greeting"
else
  fail "curl with Expect gave: $(cat "$work/curl-continue.out"); $(grep '^[<>]' "$work/curl-continue.err" | head -20)"
fi
curl -sv -H 'Expect: 100-continue' --data-binary 'some body' -w '|%{http_code}' "$base/api" \
  >"$work/curl-continue405.out" 2>"$work/curl-continue405.err" || true
if [[ $(cat "$work/curl-continue405.out") == "Method Not Allowed|405" ]] &&
  grep -q '^< HTTP/1.1 100 Continue' "$work/curl-continue405.err" &&
  grep -q '^< Allow: GET, HEAD' "$work/curl-continue405.err"; then
  pass "curl: POST with Expect gets the interim answer and 405"
else
  fail "curl POST with Expect gave: $(cat "$work/curl-continue405.out")"
fi

# --- Python http.client, one persistent connection.
if /usr/bin/python3 "$here/realclients_httpclient.py"; then
  pass "http.client: one persistent connection"
else
  fail "http.client"
fi

# --- h11 parsing every kind of answer as a client.
if /usr/bin/python3 "$here/realclients_h11.py"; then
  pass "h11: every answer kind parses"
else
  fail "h11"
fi

# --- Node.js fetch with connection reuse.
if node "$here/realclients_fetch.mjs"; then
  pass "node fetch: GET, HEAD, 404, 405 on one connection"
else
  fail "node fetch"
fi

# The service prints nothing while serving and is still alive.
if ! kill -0 "$server_pid" 2>/dev/null; then
  fail "the service ended"
fi
if [[ -s $work/stderr ]]; then
  fail "the service wrote to standard error: $(cat "$work/stderr")"
fi

if ((failures > 0)); then
  echo "realclients: $failures check(s) failed" >&2
  exit 1
fi
echo "realclients: every check passed"
