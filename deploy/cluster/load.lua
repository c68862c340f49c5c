-- wrk script for the cluster test: one machine-readable line at the end,
-- "RESULT requests=... duration_us=... connect=... read=... write=...
-- status=... timeout=... p50_us=... p99_us=...". Any of connect, read,
-- write, status (an answer of 400 or above) or timeout is a failed request.
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d connect=%d read=%d write=%d status=%d timeout=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.duration, e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50), latency:percentile(99)))
end
