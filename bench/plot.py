#!/usr/bin/env python3
"""Draws the benchmark results as one SVG: requests per second per scenario
(wrk) and instructions per request per mode (callgrind), every server side
by side.

  plot.py --out PICTURE.svg RESULTS...

Each RESULTS file is one the benchmark scripts write: the raw throughput.tsv
of `make bench` or instr.tsv of `make bench-instr`, or their Markdown
reports as kept in bench/results/ (throughput.md, instr.md). Scenarios,
modes and servers are whatever the files hold; a panel with no data is left
out. Needs matplotlib (Debian's python3-matplotlib).
"""

import argparse
import math
import os
import re
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402  (names of servers, scenarios and modes)

# Servers in the order they are drawn; any other server follows these.
ORDER = ["hello", "hello-2loops", "nginx", "h2o", "ceiling"]
COLOURS = {"hello": "#1f6fb4", "hello-2loops": "#7fb2e0", "nginx": "#3a9a3a", "h2o": "#d88a1c",
           "ceiling": "#888888"}
OTHER_COLOURS = ["#9467bd", "#8c564b", "#e377c2", "#17becf", "#bcbd22"]
NUMBER = re.compile(r"^[\d,]+(\.\d+)?")


def server_key(label):
    """Maps a report's server label back to the scripts' short name."""
    for key, name in report.NAMES.items():
        if label == name:
            return key
    return label


def number(cell):
    """The leading figure of a cell such as "22,607 (22,097–26,082)"."""
    m = NUMBER.match(cell.strip())
    return float(m.group(0).replace(",", "")) if m else None


def markdown_tables(text):
    """Yields (heading, header cells, rows of cells) for each table."""
    heading, header, rows = "", None, []
    for line in text.splitlines() + [""]:
        if line.startswith("#"):
            heading = line.lstrip("#").strip()
        if line.startswith("|"):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if header is None:
                header = cells
            elif not all(set(c) <= set("-: ") for c in cells):
                rows.append(cells)
            continue
        if header is not None:
            yield heading, header, rows
            header, rows = None, []


def read_markdown(text, throughput, instructions):
    for heading, header, rows in markdown_tables(text):
        if header[0] == "server" and "requests/s" in header:
            # A throughput table: the heading names the scenario.
            col = header.index("requests/s")
            for row in rows:
                value = number(row[col]) if len(row) > col else None
                if value is not None:
                    throughput.setdefault(heading, {})[server_key(row[0])] = value
        elif header[0] == "server" and heading.lower().startswith("user-space instructions"):
            for row in rows:
                for mode, cell in zip(header[1:], row[1:]):
                    value = number(cell)
                    if value is not None:
                        instructions.setdefault(mode, {})[server_key(row[0])] = value


def read_tsv(lines, throughput, instructions):
    runs = {}
    for fields in lines:
        if len(fields) >= 10 and fields[0].isdigit():
            # round scenario server rps p50 p99 cpu requests rss errors
            rps = report.num(fields[3])
            if rps is not None:
                runs.setdefault((fields[1], fields[2]), []).append(rps)
        elif len(fields) >= 5 and fields[2].isdigit():
            # server mode N Ir(N) Ir(2N) [syscalls...]
            n, one, two = int(fields[2]), report.num(fields[3]), report.num(fields[4])
            if one is not None and two is not None:
                mode = report.MODES.get(fields[1], fields[1])
                instructions.setdefault(mode, {})[fields[0]] = (two - one) / n
    for (scenario, server), values in runs.items():
        title = report.SCENARIOS.get(scenario, scenario)
        throughput.setdefault(title, {})[server] = statistics.median(values)


def read(paths):
    throughput, instructions = {}, {}
    for path in paths:
        with open(path) as f:
            text = f.read()
        lines = [line.split("\t") for line in text.splitlines() if line.strip()]
        if lines and all(len(fields) >= 5 for fields in lines):
            read_tsv(lines, throughput, instructions)
        else:
            read_markdown(text, throughput, instructions)
    return throughput, instructions


def servers_in(panel):
    seen = {s for values in panel.values() for s in values}
    return [s for s in ORDER if s in seen] + sorted(seen - set(ORDER))


def colour(server, others):
    if server in COLOURS:
        return COLOURS[server]
    return OTHER_COLOURS[others.index(server) % len(OTHER_COLOURS)]


def short(x):
    if x >= 1e6:
        return f"{x / 1e6:.2f}M"
    if x >= 1e4:
        return f"{x / 1e3:.0f}k"
    if x >= 1e3:
        return f"{x / 1e3:.1f}k"
    return f"{x:.0f}"


def bars(ax, panel, title, ylabel):
    servers = servers_in(panel)
    others = [s for s in servers if s not in COLOURS]
    groups = list(panel)
    width = 0.8 / max(len(servers), 1)
    for i, server in enumerate(servers):
        xs, ys = [], []
        for g, group in enumerate(groups):
            if server in panel[group]:
                xs.append(g - 0.4 + width * (i + 0.5))
                ys.append(panel[group][server])
        drawn = ax.bar(xs, ys, width * 0.92, label=report.NAMES.get(server, server), color=colour(server, others))
        ax.bar_label(drawn, labels=[short(y) for y in ys], fontsize=6.5, padding=1.5, rotation=90)
    ax.set_xticks(range(len(groups)))
    ax.set_xticklabels([g.replace(", ", ",\n", 1) for g in groups], fontsize=8)
    ax.set_yscale("log")
    ax.set_ylabel(ylabel)
    ax.set_title(title, fontsize=10, loc="left")
    ax.grid(axis="y", which="major", alpha=0.3)
    ax.set_axisbelow(True)
    # From a power of ten, so that bar heights compare; room above for the figures.
    lowest = min(v for values in panel.values() for v in values.values() if v > 0)
    ax.set_ylim(10 ** math.floor(math.log10(lowest)), ax.get_ylim()[1] * 4)
    ax.legend(fontsize=7, ncol=min(len(servers), 5), loc="upper left", frameon=False)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="the SVG to write")
    parser.add_argument("results", nargs="+")
    args = parser.parse_args(argv[1:])
    throughput, instructions = read(args.results)
    panels = [(throughput, "Requests per second (wrk, median; servers on one CPU, wrk on the other)",
               "requests/s (log scale)"),
              (instructions, "User-space instructions per request (callgrind); fewer is better",
               "instructions (log scale)")]
    panels = [p for p in panels if p[0]]
    if not panels:
        print(f"plot.py: no results found in {', '.join(args.results)}", file=sys.stderr)
        return 1

    import matplotlib
    matplotlib.use("svg")
    import matplotlib.pyplot as plt
    # Text stays text (small, searchable), and the same results draw the
    # same file: no random ids, no date.
    matplotlib.rcParams["svg.fonttype"] = "none"
    matplotlib.rcParams["svg.hashsalt"] = "hello-backend"
    matplotlib.rcParams["font.family"] = "sans-serif"

    fig, axes = plt.subplots(len(panels), 1, figsize=(9, 4.2 * len(panels)), squeeze=False)
    for ax, (panel, title, ylabel) in zip(axes[:, 0], panels):
        bars(ax, panel, title, ylabel)
    fig.tight_layout()
    fig.savefig(args.out, format="svg", metadata={"Date": None})
    print(f"picture: {args.out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
