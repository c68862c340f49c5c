#!/usr/bin/env bash
# Instructions per byte of the head parser alone, per head of bench/heads/
# and wrk's two-line head:
# callgrind counts HeadReader_bench parsing the head N and 2N times, and
# (Ir(2N) - Ir(N)) / N is the cost of one parse with start-up cancelled out.
#
# Usage: bench/run-head-instr.sh <HeadReader_bench binary> [N] [heads...]
# SCAN_PATH, when set, is passed on to the binary (plain, sse2, avx2).
set -euo pipefail
BIN=$1
N=${2:-2000}
shift 2 || shift $#
HEADS=${*:-browser curl sdk proxy wrk}
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

count() {
  valgrind --tool=callgrind --callgrind-out-file="$OUT/cg" "$BIN" --count "$1" "$2" ${SCAN_PATH:-} >"$OUT/bytes" 2>/dev/null
  awk '/^totals:/ { print $2 }' "$OUT/cg"
}

printf '%-8s %6s %12s %10s\n' head bytes instr/parse instr/byte
for head in $HEADS; do
  one=$(count "$head" "$N")
  two=$(count "$head" $((2 * N)))
  bytes=$(cat "$OUT/bytes")
  awk -v h="$head" -v b="$bytes" -v one="$one" -v two="$two" -v n="$N" \
    'BEGIN { per = (two - one) / n; printf "%-8s %6d %12.1f %10.2f\n", h, b, per, per / b }'
done
