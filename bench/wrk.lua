-- wrk script for the throughput scenarios.
--   BENCH_DEPTH=16  sends bursts of 16 requests in one write (pipelining)
--   BENCH_CLOSE=1   asks the server to close after each answer
--   BENCH_HEAD=FILE sends the request head in FILE, byte for byte, instead of
--                   wrk's own (BENCH_CLOSE does not apply to it)
-- Ends with one machine-readable line: "RESULT requests=... duration_us=...
-- p50_us=... p99_us=... errors=...".

local depth = tonumber(os.getenv("BENCH_DEPTH") or "1")

if os.getenv("BENCH_CLOSE") == "1" then
  wrk.headers["Connection"] = "close"
end

local head
local headFile = os.getenv("BENCH_HEAD") or ""
if headFile ~= "" then
  local f = assert(io.open(headFile, "rb"))
  head = f:read("*a")
  f:close()
end

if depth > 1 or head then
  local burst
  init = function(args)
    burst = string.rep(head or wrk.format(nil, "/api"), depth)
  end
  request = function()
    return burst
  end
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT requests=%d duration_us=%d p50_us=%d p99_us=%d errors=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.status + e.timeout))
end
