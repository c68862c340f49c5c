#!/usr/bin/env bash
# `make bench-instr`: user-space instructions and system calls per request.
#
# Each server runs under `valgrind --tool=callgrind` serving exactly N and
# then, started afresh, 2N requests from bench/LoadClient.cpp over one
# connection at a time, in three modes: pipelined bursts of 16, one request
# at a time on a kept-alive connection, one connection per request; each
# with wrk's two-line head, and the first two also with a browser's head of
# about 650 bytes (bench/heads/browser.http; a mode named MODE-NAME sends
# bench/heads/NAME.http). Start-up
# and shut-down cancel out of (Ir(2N) - Ir(N)) / N. The same runs under
# `strace -f -c` give system calls per request. Instruction counts repeat to
# within a fraction of a percent on a busy machine; timings are not taken.
#
# Environment: INSTR_REQUESTS (N, default 10000), INSTR_SERVERS (default:
# all available), INSTR_MODES (default "pipelined keepalive close
# pipelined-browser keepalive-browser"),
# PROFILE_TOP (rows of the per-function tables, default 25).
set -euo pipefail
source "$(dirname "$0")/servers.sh"

N=${INSTR_REQUESTS:-10000}
MODES=${INSTR_MODES:-pipelined keepalive close pipelined-browser keepalive-browser}
TOP=${PROFILE_TOP:-25}

ensure_packages valgrind strace wrk nginx-light h2o >/dev/null
command -v valgrind >/dev/null && command -v strace >/dev/null || { log "error: valgrind and strace are needed"; exit 1; }
build_release
write_peer_configs
SERVERS=${INSTR_SERVERS:-$(available_servers)}
# Servers that drop root privileges must still be able to write their profile.
mkdir -p "$WORK_DIR/out"
chmod 1777 "$WORK_DIR/out"
RESULTS=$WORK_DIR/instr.tsv
: >"$RESULTS"

# Sends $3 requests to server $1 in mode $2 ("keepalive", or "keepalive-browser"
# for the head in bench/heads/browser.http).
load() {
  local mode=${2%%-*} head=()
  [ "$mode" = "$2" ] || head=(1 16 "$BENCH_DIR/heads/${2#*-}.http")
  "$BUILD_DIR/bench/load-client" "${PORT[$1]}" "$mode" "$3" "${head[@]}" >>"$WORK_DIR/load.log"
}

# callgrind: prints the total instruction count of server $1, mode $2, $3
# requests. A run whose server had to be killed wrote no profile; it is run
# once more.
count_instructions() {
  local out=$WORK_DIR/out/cg.$1.$2.$3 attempt
  for attempt in 1 2; do
    start_server "$1" valgrind --tool=callgrind --callgrind-out-file="$out" || return 1
    local pid=$STARTED_PID
    load "$1" "$2" "$3" || log "warning: $1 $2: the load client reported a failure"
    stop_server "$pid"
    if grep -q '^totals:' "$out" 2>/dev/null; then
      awk '/^totals:/ { print $2 }' "$out"
      return 0
    fi
    log "warning: $1 $2 $3: callgrind wrote no profile (attempt $attempt)"
  done
  return 1
}

# strace: prints "total name=count name=count ..." of server $1, mode $2, $3 requests.
count_syscalls() {
  local out=$WORK_DIR/out/st.$1.$2.$3
  start_server "$1" strace -f -c -o "$out" || return 1
  local tracer=$STARTED_PID traced
  load "$1" "$2" "$3" || log "warning: $1 $2: the load client reported a failure"
  # End the traced server itself; strace then writes its summary and exits.
  traced=$(pgrep -P "$tracer" | head -1 || true)
  [ -n "$traced" ] && kill -TERM "$traced" 2>/dev/null
  stop_server "$tracer"
  awk '$NF == "total" { total = $4 }
       /^ *[0-9.]+ +[0-9.]+ +[0-9]+ +[0-9]+/ && $NF != "total" { calls[$NF] = $4 }
       END { printf "%s", total; for (n in calls) printf " %s=%s", n, calls[n]; print "" }' "$out"
}

for mode in $MODES; do
  for server in $SERVERS; do
    log "callgrind: $server $mode N=$N and 2N"
    one=$(count_instructions "$server" "$mode" "$N") || one=
    two=$(count_instructions "$server" "$mode" $((2 * N))) || two=
    log "strace:    $server $mode N=$N and 2N"
    sone=$(count_syscalls "$server" "$mode" "$N") || sone=
    stwo=$(count_syscalls "$server" "$mode" $((2 * N))) || stwo=
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$server" "$mode" "$N" "$one" "$two" "$sone" "$stwo" >>"$RESULTS"
  done
done

echo
echo "# Instructions and system calls per request ($(date -u '+%Y-%m-%d'), $(nproc) CPUs, $(uname -m); N = $N)"
python3 "$BENCH_DIR/report.py" instr "$RESULTS"

for mode in $MODES; do
  if [[ " $SERVERS " == *" hello "* ]]; then
    echo
    echo "## Where the service's instructions go, $mode (per request, exclusive, top $TOP)"
    python3 "$BENCH_DIR/report.py" profile "$WORK_DIR/out/cg.hello.$mode.$N" "$WORK_DIR/out/cg.hello.$mode.$((2 * N))" "$N" "$TOP"
  fi
done
/usr/bin/python3 "$BENCH_DIR/plot.py" --out "$WORK_DIR/bench.svg" "$BENCH_DIR/results/throughput.md" "$RESULTS" || log "warning: no picture drawn (it needs python3-matplotlib)"
echo
echo "(profiles and strace summaries: $WORK_DIR/out)"
