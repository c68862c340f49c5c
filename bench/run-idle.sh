#!/usr/bin/env bash
# `make bench-idle`: memory per idle kept-alive connection.
#
# For the service, nginx and h2o in turn: RSS right after start; RSS after a
# short warm-up on one connection (the baseline); then N connections, each
# after one GET /api, held open and idle from several loopback source
# addresses; RSS again. The growth over the baseline, divided by N, is the
# cost of one idle connection.
#
# Environment: IDLE_CONNECTIONS (N, default 10000), IDLE_SOURCES (source
# addresses 127.0.0.2 ..., default 4), IDLE_SERVERS (default: all available
# but the ceiling).
set -euo pipefail
source "$(dirname "$0")/servers.sh"

N=${IDLE_CONNECTIONS:-10000}
SOURCES=${IDLE_SOURCES:-4}

ensure_packages nginx-light h2o >/dev/null
build_release
# nginx sets memory aside for every connection it may take, at start.
write_peer_configs $((N + 64))
SERVERS=${IDLE_SERVERS:-$(available_servers | sed 's/ ceiling//')}
RESULTS=$WORK_DIR/idle.tsv
: >"$RESULTS"

for server in $SERVERS; do
  start_server "$server" || continue
  pid=$STARTED_PID
  sleep 0.2
  at_start=$(rss_kb "$pid")
  "$BUILD_DIR/bench/load-client" "${PORT[$server]}" keepalive 100 >/dev/null
  sleep 0.2
  baseline=$(rss_kb "$pid")

  # The client holds its connections until its standard input ends.
  hold=$WORK_DIR/hold.$server
  mkfifo "$hold"
  "$BUILD_DIR/bench/idle-client" "${PORT[$server]}" "$N" "$SOURCES" 300 <"$hold" >"$WORK_DIR/idle.$server.out" &
  client=$!
  SERVER_PIDS+=("$client")
  exec 7>"$hold"
  for _ in $(seq 600); do
    grep -q '^held' "$WORK_DIR/idle.$server.out" 2>/dev/null && break
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
  done
  held=
  if grep -q '^held' "$WORK_DIR/idle.$server.out"; then
    sleep 1
    held=$(rss_kb "$pid")
  else
    log "warning: $server: the idle client did not get its $N connections"
  fi
  exec 7>&-
  stop_server "$client"
  stop_server "$pid"
  printf '%s\t%s\t%s\t%s\t%s\n' "$server" "$N" "$at_start" "$baseline" "$held" >>"$RESULTS"
  log "$(tail -1 "$RESULTS")"
done

echo
echo "# Idle connections ($(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) CPUs; $N connections from $SOURCES source addresses)"
echo
python3 "$BENCH_DIR/report.py" idle "$RESULTS"
