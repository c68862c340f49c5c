#!/usr/bin/env bash
# `make bench`: throughput, latency and CPU cost of the service beside nginx,
# h2o and the canned-answer ceiling, all answering GET /api the same way.
#
# Every server runs at once, each on its own loopback port, pinned to CPU 0;
# wrk (one thread) runs pinned to CPU 1. Scenarios run interleaved across the
# servers and repeated; the tables give medians with min–max. Server CPU time
# comes from /proc/PID/stat, RSS from /proc/PID/status after each run. Last,
# the service runs unpinned with two event loops (wrk still on CPU 1). The
# micro-benchmarks (ns per head read, per answer framed) run at the end.
#
# Scenarios: keepalive1, keepalive64 (one request at a time on 1 or 64
# connections), pipelined64 (bursts of 16 on 64 connections), close16 (a
# connection per request, 16 at a time); SCENARIO-NAME sends the head in
# bench/heads/NAME.http instead of wrk's two-line head.
#
# Environment: BENCH_SECONDS (per run, default 5), BENCH_ROUNDS (default 3),
# BENCH_SCENARIOS (default "keepalive1 keepalive64 pipelined64 close16
# keepalive64-browser pipelined64-browser").
set -euo pipefail
source "$(dirname "$0")/servers.sh"

SECONDS_PER_RUN=${BENCH_SECONDS:-5}
ROUNDS=${BENCH_ROUNDS:-3}
SCENARIOS=${BENCH_SCENARIOS:-keepalive1 keepalive64 pipelined64 close16 keepalive64-browser pipelined64-browser}

ensure_packages wrk nginx-light h2o >/dev/null
command -v wrk >/dev/null || { log "error: wrk is needed and could not be installed"; exit 1; }
build_release
write_peer_configs 4096
read -r -a SERVERS <<<"$(available_servers)"
RESULTS=$WORK_DIR/throughput.tsv
: >"$RESULTS"

declare -A PID
started=()
for s in "${SERVERS[@]}"; do
  if start_server "$s" taskset -c 0; then
    PID[$s]=$STARTED_PID
    started+=("$s")
  elif [ "$s" = hello ]; then
    exit 1
  else
    log "warning: $s did not start; it is left out"
  fi
done
SERVERS=("${started[@]}")

# Runs wrk for scenario $2 against server $1 (label $3) and records one row.
run_scenario() {
  local server=$1 scenario=$2 label=$3 round=$4 pid=${PID[$1]}
  local connections depth=1 close=0 head=""
  [ "${scenario%%-*}" = "$scenario" ] || head=$BENCH_DIR/heads/${scenario#*-}.http
  case ${scenario%%-*} in
    keepalive1) connections=1 ;;
    keepalive64) connections=64 ;;
    pipelined64) connections=64 depth=16 ;;
    close16) connections=16 close=1 ;;
  esac
  local before after out
  before=$(cpu_seconds "$pid")
  out=$(BENCH_DEPTH=$depth BENCH_CLOSE=$close BENCH_HEAD=$head taskset -c 1 wrk -t1 -c"$connections" -d"${SECONDS_PER_RUN}s" \
    -s "$BENCH_DIR/wrk.lua" "http://127.0.0.1:${PORT[$server]}/api" 2>&1) || true
  after=$(cpu_seconds "$pid")
  local line
  line=$(grep '^RESULT' <<<"$out" || true)
  if [ -z "$line" ]; then
    log "warning: $label $scenario: wrk gave no result: $(tail -2 <<<"$out")"
    return
  fi
  # RESULT requests=R duration_us=D p50_us=P p99_us=Q errors=E
  awk -v round="$round" -v scenario="$scenario" -v label="$label" -v before="$before" -v after="$after" \
      -v rss="$(rss_kb "$pid")" '{
        for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
        # wrk reports a percentile of 0 when its coordinated-omission
        # correction put samples below the smallest one seen (pipelining):
        # that figure is missing, not zero.
        p50 = v["p50_us"] == 0 ? "" : v["p50_us"]
        p99 = v["p99_us"] == 0 ? "" : v["p99_us"]
        printf "%s\t%s\t%s\t%.0f\t%s\t%s\t%.2f\t%s\t%s\t%s\n", round, scenario, label,
          v["requests"] / (v["duration_us"] / 1e6), p50, p99, after - before,
          v["requests"], rss, v["errors"] }' <<<"$line" >>"$RESULTS"
  log "$(tail -1 "$RESULTS")"
}

log "round scenario server requests/s p50µs p99µs cpu-s requests rss-kB errors"
for round in $(seq "$ROUNDS"); do
  # Each round starts with another server, so none always runs first.
  order=("${SERVERS[@]:round % ${#SERVERS[@]}}" "${SERVERS[@]:0:round % ${#SERVERS[@]}}")
  for scenario in $SCENARIOS; do
    for s in "${order[@]}"; do run_scenario "$s" "$scenario" "$s" "$round"; done
  done
done

# Scaling: the service alone, unpinned, sizing itself to both processors.
stop_server "${PID[hello]}"
start_server hello
PID[hello]=$STARTED_PID
for round in $(seq "$ROUNDS"); do
  for scenario in $SCENARIOS; do run_scenario hello "$scenario" hello-2loops "$round"; done
done

echo
echo "# Micro-benchmarks (pinned to CPU 0)"
for b in "$BUILD_DIR"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo
  echo '```'
  taskset -c 0 "$b" --benchmark_min_time=0.5 2>/dev/null | grep -vE '^(\*\*\*|Run on|CPU Caches|  L[123]|Load Average)' || true
  echo '```'
done

echo
echo "# Throughput ($(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'); load average at the end $(cut -d' ' -f1-3 /proc/loadavg))"
echo
echo "Servers pinned to CPU 0, wrk -t1 pinned to CPU 1, ${SECONDS_PER_RUN} s per run, $ROUNDS rounds; medians (min–max)."
python3 "$BENCH_DIR/report.py" throughput "$RESULTS"
/usr/bin/python3 "$BENCH_DIR/plot.py" --out "$WORK_DIR/bench.svg" "$RESULTS" "$BENCH_DIR/results/instr.md" || log "warning: no picture drawn (it needs python3-matplotlib)"
