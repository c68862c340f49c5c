#!/usr/bin/env python3
"""Turns the raw results of the benchmark scripts into Markdown tables.

  report.py throughput RESULTS.tsv
  report.py idle RESULTS.tsv
  report.py instr RESULTS.tsv
  report.py profile CALLGRIND_N CALLGRIND_2N N [TOP]
"""

import re
import statistics
import subprocess
import sys

NAMES = {
    "hello": "hello-backend",
    "hello-2loops": "hello-backend, 2 loops, unpinned",
    "nginx": "nginx",
    "h2o": "h2o",
    "ceiling": "ceiling",
}
SCENARIOS = {
    "keepalive1": "keep-alive, 1 connection",
    "keepalive64": "keep-alive, 64 connections",
    "pipelined64": "pipelined 16 deep, 64 connections",
    "close16": "connection per request, 16 connections",
    "keepalive64-browser": "browser head, keep-alive, 64 connections",
    "pipelined64-browser": "browser head, pipelined 16 deep, 64 connections",
}
MODES = {
    "pipelined": "pipelined ×16",
    "keepalive": "keep-alive",
    "close": "connection per request",
    "pipelined-browser": "browser head, pipelined ×16",
    "keepalive-browser": "browser head, keep-alive",
}
PEERS = ["nginx", "h2o", "ceiling"]


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(out)


def thousands(x, digits=0):
    if x is None:
        return "–"
    return f"{x:,.{digits}f}"


def spread(values, digits=0, scale=1.0):
    """Median, with min–max when there is more than one value."""
    values = [v / scale for v in values if v is not None]
    if not values:
        return "–"
    med = thousands(statistics.median(values), digits)
    if len(values) == 1:
        return med
    return f"{med} ({thousands(min(values), digits)}–{thousands(max(values), digits)})"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return "–"
    return f"{a / b:.2f}"


def median_of(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def read_tsv(path):
    with open(path) as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def num(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


def throughput(path):
    rows = read_tsv(path)
    # round scenario server rps p50_us p99_us cpu_s requests rss_kb errors
    runs = {}
    for r in rows:
        _, scenario, server = r[0], r[1], r[2]
        rps, p50, p99, cpu, requests, rss, errors = (num(x) for x in r[3:10])
        per_cpu = requests / cpu if requests and cpu else None
        runs.setdefault((scenario, server), []).append(
            dict(rps=rps, p50=p50, p99=p99, cpu=cpu, per_cpu=per_cpu, rss=rss, errors=errors or 0))
    servers = [s for s in NAMES if any(k[1] == s for k in runs)]
    for scenario, title in SCENARIOS.items():
        body = []
        for s in servers:
            got = runs.get((scenario, s))
            if not got:
                continue
            col = lambda key: [g[key] for g in got]
            body.append([NAMES[s], spread(col("rps")), spread(col("p50"), 0), spread(col("p99"), 0),
                         spread(col("cpu"), 2), spread(col("per_cpu")), thousands(median_of(col("rss"))),
                         int(sum(col("errors")))])
        if not body:
            continue
        print(f"\n### {title}\n")
        print(table(["server", "requests/s", "p50 µs", "p99 µs", "server CPU s", "requests per CPU-s",
                     "RSS kB", "errors"], body))

    print("\n### The service against each peer (ratio of medians; above 1 is better for the service, "
          "except p99 where below 1 is better)\n")
    body = []
    for scenario, title in SCENARIOS.items():
        mine = runs.get((scenario, "hello"))
        if not mine:
            continue
        m = {k: median_of([g[k] for g in mine]) for k in ("rps", "per_cpu", "p99")}
        for peer in PEERS:
            theirs = runs.get((scenario, peer))
            if not theirs:
                continue
            t = {k: median_of([g[k] for g in theirs]) for k in ("rps", "per_cpu", "p99")}
            body.append([title, peer, ratio(m["rps"], t["rps"]), ratio(m["per_cpu"], t["per_cpu"]),
                         ratio(m["p99"], t["p99"])])
    print(table(["scenario", "against", "requests/s", "requests per CPU-s", "p99"], body))

    body = []
    for scenario, title in SCENARIOS.items():
        one, two = runs.get((scenario, "hello")), runs.get((scenario, "hello-2loops"))
        if not one or not two:
            continue
        body.append([title] + [ratio(median_of([g[k] for g in two]), median_of([g[k] for g in one]))
                               for k in ("rps", "per_cpu", "p99")])
    if body:
        print("\n### Two event loops (unpinned) over one (pinned)\n")
        print(table(["scenario", "requests/s", "requests per CPU-s", "p99"], body))


def idle(path):
    rows = read_tsv(path)
    body = []
    for server, n, start, base, held in rows:
        n, start, base, held = int(n), num(start), num(base), num(held)
        per = (held - base) * 1024 / n if held is not None and base is not None else None
        body.append([NAMES.get(server, server), thousands(start), thousands(base), thousands(held), f"{n:,}",
                     thousands(per)])
    print(table(["server", "RSS after start kB", "RSS before the connections kB", "RSS with them held kB",
                 "connections", "bytes per idle connection"], body))


def parse_syscalls(text):
    if not text:
        return None, {}
    parts = text.split()
    total = num(parts[0])
    calls = {}
    for p in parts[1:]:
        name, _, count = p.partition("=")
        calls[name] = num(count)
    return total, calls


def instr(path):
    rows = read_tsv(path)
    ir, sc, detail = {}, {}, {}
    for r in rows:
        r += [""] * (7 - len(r))
        server, mode, n, one, two, s_one, s_two = r[:7]
        n = int(n)
        a, b = num(one), num(two)
        ir[(server, mode)] = (b - a) / n if a is not None and b is not None else None
        (ta, ca), (tb, cb) = parse_syscalls(s_one), parse_syscalls(s_two)
        sc[(server, mode)] = (tb - ta) / n if ta is not None and tb is not None else None
        detail[(server, mode)] = {k: (cb.get(k, 0) - ca.get(k, 0)) / n for k in set(ca) | set(cb)}
    servers = [s for s in NAMES if any(k[0] == s for k in ir)]
    modes = [m for m in MODES if any(k[1] == m for k in ir)]

    print("\n### User-space instructions per request (callgrind)\n")
    print(table(["server"] + [MODES[m] for m in modes],
                [[NAMES[s]] + [thousands(ir.get((s, m))) for m in modes] for s in servers]))
    if "hello" in servers:
        print("\nThe peer's count over the service's (how many times more instructions the peer spends):\n")
        print(table(["peer"] + [MODES[m] for m in modes],
                    [[NAMES[s]] + [ratio(ir.get((s, m)), ir.get(("hello", m))) for m in modes]
                     for s in servers if s != "hello"]))

    print("\n### System calls per request (strace -f -c)\n")
    print(table(["server"] + [MODES[m] for m in modes],
                [[NAMES[s]] + [thousands(sc.get((s, m)), 2) for m in modes] for s in servers]))
    print("\nBy call (per request, those at 0.01 or more):\n")
    body = []
    for s in servers:
        for m in modes:
            calls = detail.get((s, m), {})
            listed = ", ".join(f"{k} {v:.2f}" for k, v in sorted(calls.items(), key=lambda kv: -kv[1]) if v >= 0.01)
            body.append([NAMES[s], MODES[m], listed or "–"])
    print(table(["server", "mode", "calls"], body))


# Thread entry frames that include everything and say nothing.
WRAPPERS = re.compile(r"start_thread|^0x[0-9a-f]+ |_State_impl|\(below main\)|clone3?\b")
LINE = re.compile(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(.*)$")


def annotate(path, inclusive):
    text = subprocess.run(["callgrind_annotate", "--threshold=100", f"--inclusive={'yes' if inclusive else 'no'}",
                           path], capture_output=True, text=True, check=True).stdout
    counts = {}
    for line in text.splitlines():
        m = LINE.match(line)
        if not m or "PROGRAM TOTALS" in line:
            continue
        counts[m.group(2)] = counts.get(m.group(2), 0) + int(m.group(1).replace(",", ""))
    return counts


def tidy(name):
    name = name.replace("std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >",
                        "std::string")
    name = name.replace("std::basic_string_view<char, std::char_traits<char> >", "std::string_view")
    name = re.sub(r" \[(/[^\]]*/)?([^/\]]+)\]$", r" [\2]", name)
    if name.startswith("???:"):
        name = name[4:]
    return name if len(name) <= 150 else name[:147] + "..."


def profile(path_n, path_2n, n, top):
    n, top = int(n), int(top)
    for inclusive in (False, True):
        a, b = annotate(path_n, inclusive), annotate(path_2n, inclusive)
        diff = {k: (b.get(k, 0) - a.get(k, 0)) / n for k in set(a) | set(b)}
        total = sum(v for v in diff.values()) if not inclusive else None
        if inclusive:
            diff = {k: v for k, v in diff.items() if not WRAPPERS.search(k)}
        ranked = sorted(diff.items(), key=lambda kv: -kv[1])[:top]
        print(f"\n{'Inclusive' if inclusive else 'Exclusive'}:\n")
        body = []
        for name, v in ranked:
            share = f"{100 * v / total:.1f}%" if total else ""
            body.append([f"{v:,.1f}", share, tidy(name).replace("|", "\\|")])
        print(table(["Ir per request", "share" if not inclusive else "", "function"], body))


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    what = argv[1]
    if what == "throughput":
        throughput(argv[2])
    elif what == "idle":
        idle(argv[2])
    elif what == "instr":
        instr(argv[2])
    elif what == "profile":
        profile(argv[2], argv[3], argv[4], argv[5] if len(argv) > 5 else 25)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
