#!/usr/bin/env bash
# The systemd unit and the Debian maintainer scripts: the unit's sandbox
# keeps systemd's exposure score at "OK", the package carries the scripts,
# and each script does what a daemon's package does for each dpkg action
# (checked with stand-ins for systemctl and the deb-systemd tools). Where
# systemd runs, the binary is also started under the unit's own settings.
# Usage: service-unit.test.sh <binary> <build dir>
set -euo pipefail

binary=$(realpath "$1")
build=$2
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
unit=$source_dir/packaging/hello-backend.service
scripts=$source_dir/packaging/debian
scratch=$(mktemp -d)
transient=
cleanup() {
  if [[ -n $transient ]]; then systemctl stop "$transient" >/dev/null 2>&1 || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

passed=0
failed=0
skipped=0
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
skip() {
  echo "SKIP - $1"
  skipped=$((skipped + 1))
}

# --- exposure score
highest_score=2.0
if command -v systemd-analyze >/dev/null 2>&1 && systemd-analyze security --help 2>/dev/null | grep -q -- --offline; then
  mkdir -p "$scratch/unit"
  sed "s#^ExecStart=.*#ExecStart=$binary#" "$unit" >"$scratch/unit/hello-backend.service"
  report=$(systemd-analyze security --offline=yes --no-pager "$scratch/unit/hello-backend.service" 2>&1 || true)
  score=$(sed -n 's/.*Overall exposure level for hello-backend.service: \([0-9.]*\).*/\1/p' <<<"$report")
  echo "# exposure score: ${score:-none}"
  if [[ -z $score ]]; then
    echo "$report" | tail -20
    check "systemd-analyze security rates the unit" false
  else
    check "exposure score $score is at most $highest_score" \
      awk -v s="$score" -v top="$highest_score" 'BEGIN { exit !(s <= top) }'
    grep '✗' <<<"$report" | sed 's/^/# /' || true
  fi
else
  skip "exposure score (systemd-analyze with --offline is not installed)"
fi

# --- the package carries the maintainer scripts, executable
if command -v cpack >/dev/null 2>&1 && command -v dpkg-deb >/dev/null 2>&1; then
  if (cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1); then
    debs=("$scratch"/out/*.deb)
    mkdir -p "$scratch/control"
    dpkg-deb -e "${debs[0]}" "$scratch/control"
    for s in postinst prerm postrm; do
      check "package carries $s, executable and unchanged" \
        bash -c "[[ -x '$scratch/control/$s' ]] && cmp -s '$scratch/control/$s' '$scripts/$s'"
    done
  else
    cat "$scratch/cpack.log"
    check "cpack builds the package" false
  fi
else
  skip "maintainer scripts in the package (cpack or dpkg-deb missing)"
fi

# --- each maintainer script against stand-ins that log their arguments
fakes=$scratch/fakes
mkdir -p "$fakes"
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
  cat >"$fakes/$tool" <<EOF
#!/bin/sh
echo "$tool \$*" >>"\$FAKE_LOG"
if [ "\$1 \$2" = "--quiet was-enabled" ]; then exit "\${FAKE_WAS_ENABLED:-0}"; fi
exit 0
EOF
  chmod +x "$fakes/$tool"
done

# run_script <systemd running: yes|no> <was-enabled exit> <script> <args...>
# prints what the stand-ins were asked to do, one call a line.
run_script() {
  local running=$1 was_enabled=$2 script=$3
  shift 3
  local log=$scratch/calls
  : >"$log"
  # A private /run decides whether the script sees a running systemd,
  # whatever this machine runs.
  FAKE_LOG=$log FAKE_WAS_ENABLED=$was_enabled PATH="$fakes:$PATH" \
    unshare --mount --propagation private sh -c '
      mount -t tmpfs none /run
      if [ "$1" = yes ]; then mkdir -p /run/systemd/system; fi
      shift
      exec sh "$@"' sh "$running" "$scripts/$script" "$@" >/dev/null 2>&1 || echo "exit status $?" >>"$log"
  tr '\n' ';' <"$log"
}

u=hello-backend.service
declare -a cases=(
  # name | systemd running | was-enabled exit | script and arguments | calls expected
  "fresh install starts it|yes|0|postinst configure|deb-systemd-helper unmask $u;deb-systemd-helper --quiet was-enabled $u;deb-systemd-helper enable $u;systemctl --system daemon-reload;deb-systemd-invoke start $u;"
  "upgrade restarts it|yes|0|postinst configure 1.0.0|deb-systemd-helper unmask $u;deb-systemd-helper --quiet was-enabled $u;deb-systemd-helper enable $u;systemctl --system daemon-reload;deb-systemd-invoke restart $u;"
  "upgrade keeps it disabled|yes|1|postinst configure 1.0.0|deb-systemd-helper unmask $u;deb-systemd-helper --quiet was-enabled $u;deb-systemd-helper update-state $u;systemctl --system daemon-reload;deb-systemd-invoke restart $u;"
  "install without systemd only enables|no|0|postinst configure|deb-systemd-helper unmask $u;deb-systemd-helper --quiet was-enabled $u;deb-systemd-helper enable $u;"
  "removal stops it|yes|0|prerm remove|deb-systemd-invoke stop $u;"
  "upgrade leaves it running|yes|0|prerm upgrade 1.0.1|"
  "removal without systemd does nothing|no|0|prerm remove|"
  "after removal it is masked|yes|0|postrm remove|systemctl --system daemon-reload;deb-systemd-helper mask $u;"
  "purge forgets it|yes|0|postrm purge|deb-systemd-helper purge $u;deb-systemd-helper unmask $u;"
  "upgrade touches nothing after|yes|0|postrm upgrade 1.0.1|"
)
if [[ $(id -u) == 0 ]] && unshare --mount true 2>/dev/null; then
  for row in "${cases[@]}"; do
    IFS='|' read -r name running was_enabled call expected <<<"$row"
    read -r -a argv <<<"$call"
    got=$(run_script "$running" "$was_enabled" "${argv[@]}")
    if [[ $got == "$expected" ]]; then
      check "$name" true
    else
      echo "# expected: $expected"
      echo "# got:      $got"
      check "$name" false
    fi
  done
else
  skip "maintainer scripts (needs root to give each run a private /run)"
fi

# --- every system call the service makes passes the unit's filter
# (a call outside it would fail with EPERM): the calls are those strace sees
# while the binary starts, serves a few requests and ends on SIGTERM, in a
# network namespace of its own.
allowed_calls() {  # the unit's SystemCallFilter= lines, in order, as one call a line
  systemd-analyze syscall-filter --no-pager 2>/dev/null | awk -v filters="$(sed -n 's/^SystemCallFilter=//p' "$unit" | tr '\n' '|')" '
    /^@/ { group = $1; next }
    /^ +[@a-z_0-9]/ && group != "" { members[group] = members[group] " " $1 }
    function expand(name, into,   n, parts, i) {
      if (name !~ /^@/) { into[name] = 1; return }
      n = split(members[name], parts, " ")
      for (i = 1; i <= n; i++) expand(parts[i], into)
    }
    END {
      n = split(filters, lines, "|")
      for (l = 1; l <= n; l++) {
        line = lines[l]
        if (line == "") continue
        deny = sub(/^~/, "", line)
        delete names
        k = split(line, words, " ")
        for (w = 1; w <= k; w++) expand(words[w], names)
        for (name in names) if (deny) delete allowed[name]; else allowed[name] = 1
      }
      for (name in allowed) print name
    }' | sort -u
}
if ! command -v strace >/dev/null 2>&1 || ! command -v systemd-analyze >/dev/null 2>&1; then
  skip "system calls against the filter (strace or systemd-analyze missing)"
elif readelf -d "$binary" 2>/dev/null | grep -q NEEDED; then
  # A sanitizer build makes calls of its own; the package ships the static one.
  skip "system calls against the filter (only the static release binary is packaged)"
elif [[ $(id -u) != 0 ]] || ! unshare --net true 2>/dev/null; then
  skip "system calls against the filter (needs root to give the binary a network of its own)"
else
  allowed_calls >"$scratch/allowed"
  HELLO_TRACE_OUT=$scratch/trace unshare --net bash -c '
    ip link set lo up
    strace -f -qq -c -o "$HELLO_TRACE_OUT" -- "$0" >/dev/null 2>&1 &
    tracer=$!
    for _ in $(seq 1 200); do
      curl -s --max-time 1 -o /dev/null http://127.0.0.1:3000/api && break
      sleep 0.025
    done
    curl -s http://127.0.0.1:3000/api http://127.0.0.1:3000/missing http://127.0.0.1:3000/api >/dev/null
    curl -s -I -o /dev/null http://127.0.0.1:3000/api
    curl -s -o /dev/null -X POST --data-binary x http://127.0.0.1:3000/api
    curl -s -0 -o /dev/null http://127.0.0.1:3000/api
    service=$(pgrep -P "$tracer" | head -1)
    [[ -n $service ]] && kill -TERM "$service"
    wait "$tracer"' "$binary" || true
  awk 'NF >= 5 && $NF ~ /^[a-z_0-9]+$/ && $NF != "syscall" && $NF != "total" { print $NF }' "$scratch/trace" 2>/dev/null |
    sort -u >"$scratch/used"
  echo "# system calls seen: $(wc -l <"$scratch/used"), allowed by the unit: $(wc -l <"$scratch/allowed")"
  check "strace saw the service's system calls" test -s "$scratch/used"
  outside=$(comm -23 "$scratch/used" "$scratch/allowed" | tr '\n' ' ')
  check "every system call the service makes is allowed by the unit${outside:+ (not: $outside)}" test -z "$outside"
fi

# --- the binary serves under the unit's own settings
if [[ -d /run/systemd/system ]] && command -v systemd-run >/dev/null 2>&1; then
  properties=()
  while IFS= read -r line; do
    case $line in
      '' | '#'* | '['* | ExecStart=* | Type=* | Restart=* | RestartSec=*) ;;
      *) properties+=(-p "$line") ;;
    esac
  done < <(sed -n '/^\[Service\]/,/^\[/p' "$unit")
  transient=hello-backend-unit-test-$$.service
  if systemd-run --quiet --unit="$transient" "${properties[@]}" "$binary"; then
    body=
    for _ in $(seq 1 100); do
      body=$(curl -s --max-time 2 http://127.0.0.1:3000/api || true)
      [[ -n $body ]] && break
      sleep 0.05
    done
    check "binary serves GET /api inside the unit's sandbox" test "$body" = "Hello, Backend"
    systemctl stop "$transient" >/dev/null 2>&1 || true
    transient=
  else
    check "systemd-run starts the binary with the unit's settings" false
  fi
else
  skip "the binary inside the unit's sandbox (systemd is not running here)"
fi

echo "# service unit checks: $passed ok, $failed not ok, $skipped skipped"
[[ $failed -eq 0 ]]
