#!/usr/bin/env python3
"""The one writer of bench/RESULTS.md.

Each benchmark hands its figures to a Section and writes it; the section
replaces that benchmark's own section of the file and leaves the others as
they are, so running one benchmark rewrites only its own figures.

    from results import Section
    section = Section("inventory_ipc", "bench/inventory_ipc.sh")   # at the start: the load then
    section.ratio("start-up", "toml++'s parse of the same file", [1.4, 1.5, 1.6], target="at most 2x + 0.3 s")
    section.value("list_devices", [23.1, 24.0], "ms", target="under 100 ms")
    section.write()

A ratio row holds one ratio per run (ours over the peer's, for the quantity the
measure names), printed as min, median and max. A value row holds a figure per
run where there is no peer to stand beside. Every section carries the
machine's cores, the load average at its start and end, the commit and the date.

From a shell or another language:

    bench/results.py json FILE            a section as JSON (see from_json)
    bench/results.py gbench NAME FILE     a Google Benchmark JSON report (--benchmark_out)

CORVANE_BENCH_RESULTS names another file to write (tests, trial runs)."""

import datetime
import fcntl
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEFAULT_PATH = os.path.join(HERE, "RESULTS.md")

HEADER = """# Benchmark results

Written by `./dev bench` through `bench/results.py`: each benchmark rewrites its own
section when it runs (`./dev bench NAME` runs one), and leaves the others as they are.
A ratio is ours over the peer's, per run, for the quantity the measure names; a row
gives its smallest, median and largest over the runs. The machine is shared: read each
section beside its load (the 1-minute average at the start and the end of the run) and
its number of cores. Sections marked *carried* hold figures from runs made before this
file existed, as they were recorded then.
"""


def _begin(name):
    return f"<!-- bench:{name} -->"


def _end(name):
    return f"<!-- /bench:{name} -->"


def _git(*args):
    try:
        return subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ""


def commit():
    """The short commit, marked when tracked files differ from it (this file aside)."""
    head = _git("rev-parse", "--short", "HEAD") or "unknown"
    changed = [line for line in _git("status", "--porcelain", "--untracked-files=no").splitlines()
               if not line.endswith("bench/RESULTS.md")]
    return head + (" with uncommitted changes" if changed else "")


def _number(x):
    if x == 0:
        return "0"
    magnitude = abs(x)
    if magnitude >= 100:
        return f"{x:,.0f}"
    if magnitude >= 10:
        return f"{x:.1f}"
    if magnitude >= 0.01:
        return f"{x:.2f}"
    return f"{x:.2g}"


def _spread(figures, unit):
    """min · median · max of the runs, or the one figure of a single run."""
    figures = sorted(figures)
    if not figures:
        return "no runs"
    parts = [figures[0], statistics.median(figures), figures[-1]]
    if figures[0] == figures[-1]:
        parts = [figures[0]]
    return " · ".join(_number(x) + unit for x in parts)


def _cell(text):
    return str(text).replace("|", "\\|").replace("\n", " ")


class Section:
    def __init__(self, name, command=None, title=None):
        self.name = name
        self.command = command or " ".join([os.path.relpath(os.path.abspath(sys.argv[0]), ROOT), *sys.argv[1:]])
        self.title = title
        self.load_start = os.getloadavg()[0]
        self.rows = []
        self.notes = []

    def ratio(self, measure, beside, ratios, target="", better="lower"):
        """One ratio per run, ours over the peer's; better says which way is good."""
        self.rows.append((measure, beside, _spread(ratios, "×"), len(ratios), target, better))

    def value(self, measure, values, unit, target="", better="lower"):
        self.rows.append((measure, "—", _spread(values, " " + unit if unit[:1].isalnum() else unit), len(values),
                          target, better))

    def note(self, text):
        self.notes.append(text)

    def render(self, when=None, load_end=None):
        when = when or datetime.datetime.now(datetime.timezone.utc)
        load_end = os.getloadavg()[0] if load_end is None else load_end
        lines = [_begin(self.name), f"## {self.name}" + (f": {self.title}" if self.title else ""), "",
                 f"`{self.command}` at {commit()}, {when:%Y-%m-%d %H:%M} UTC; {os.cpu_count()} cores, load "
                 f"{self.load_start:.1f} at the start and {load_end:.1f} at the end.", "",
                 "| Measure | Beside | min · median · max | Runs | Target | Better |", "|---|---|---|---|---|---|"]
        for measure, beside, spread, runs, target, better in self.rows:
            lines.append(f"| {_cell(measure)} | {_cell(beside)} | {spread} | {runs} | {_cell(target) or '—'} | "
                         f"{better} |")
        if self.notes:
            lines.append("")
            lines.extend(self.notes)
        lines.append(_end(self.name))
        return "\n".join(lines)

    def write(self, path=None):
        path = path or os.environ.get("CORVANE_BENCH_RESULTS") or DEFAULT_PATH
        replace_section(path, self.name, self.render())
        print(f"results: {self.name} written to {os.path.relpath(path)}")


_SECTION = re.compile(r"(?ms)^<!-- bench:([\w.-]+) -->$.*?^<!-- /bench:\1 -->$")


def replace_section(path, name, block):
    """Puts BLOCK in place of NAME's section of PATH, or among the others in name
    order when it has none; under a lock, through a temporary file."""
    folder = os.path.dirname(os.path.abspath(path))
    lock = os.open(folder, os.O_RDONLY)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            text = HEADER
        sections = {m.group(1): m.group(0) for m in _SECTION.finditer(text)}
        first = re.search(r"(?m)^<!-- bench:", text)
        head = text[:first.start()] if first else text.rstrip("\n") + "\n\n"
        sections[name] = block
        body = "\n\n".join(sections[n] for n in sorted(sections))
        fd, tmp = tempfile.mkstemp(dir=folder, prefix=".results-")
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(head + body + "\n")
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    finally:
        os.close(lock)


def from_json(doc):
    """A section from {"name", "command"?, "title"?, "rows": [{"measure", "beside"?,
    "ratios" | "values" + "unit", "target"?, "better"?}], "notes"?: [...]}."""
    section = Section(doc["name"], doc.get("command"), doc.get("title"))
    if "load_start" in doc:
        section.load_start = doc["load_start"]
    for row in doc["rows"]:
        if "ratios" in row:
            section.ratio(row["measure"], row["beside"], row["ratios"], row.get("target", ""),
                          row.get("better", "lower"))
        else:
            section.value(row["measure"], row["values"], row["unit"], row.get("target", ""),
                          row.get("better", "lower"))
    for text in doc.get("notes", []):
        section.note(text)
    return section


# The Google Benchmark programs' own peers: a benchmark of ours and the one in the
# same program that does the same work another way (the name before any "/args").
GBENCH_PEERS = {
    "BM_CorvaneConnect": ("BM_OpenSshTrue", "`ssh host true` to the same sshd"),
    "BM_CorvaneShellCat": ("BM_LibsshChannelLoop", "a bare blocking libssh channel loop"),
    "BM_TomlEditParse": ("BM_TomlppParse", "toml++'s parse"),
    "BM_TomlEditParseAndRender": ("BM_TomlppParse", "toml++'s parse"),
    "BM_TableFind": ("BM_UnorderedMapFind", "std::unordered_map"),
    "BM_LoadInventory20kDevices": ("BM_TomlppParseInventory20kDevices", "toml++'s parse"),
    "BM_DiffLines10k": ("BM_GnuDiff10k", "GNU diff"),
    "BM_RingPush4KiBIntoFullRing": ("BM_DequeOfLinesPush4KiBIntoFullRing", "a deque of lines"),
}

# Benchmarks that report the CPU time of the work ("CPU ms/MB"), beside the peer
# whose CPU time for the same work is also reported.
GBENCH_CPU_PEERS = {
    "BM_CorvaneShellCat": ("BM_OpenSshTtyCat", "`ssh -tt`'s own process"),
}

_UNIT_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def from_gbench(name, report, command=None):
    """A section from a Google Benchmark JSON report: each benchmark's wall time per
    iteration over its repetitions, and its ratio to its peer where it has one; and
    its CPU time per MB where it reports one ("CPU ms/MB"), beside its CPU peer's."""
    runs = {}
    units = {}
    cpu = {}
    for b in report.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        units[b["run_name"]] = b.get("time_unit", "ns")
        runs.setdefault(b["run_name"], []).append(b["real_time"] * _UNIT_MS[units[b["run_name"]]])
        if "CPU ms/MB" in b:
            cpu.setdefault(b["run_name"], []).append(b["CPU ms/MB"])
    section = Section(name, command or f"build/release/bench/bench_{name}")
    context = report.get("context", {})
    if "load_avg" in context and context["load_avg"]:
        section.load_start = context["load_avg"][0]
    def key(run_name):
        # The function and its arguments, without settings such as "iterations:1" or "real_time".
        base, *rest = run_name.split("/")
        return base, tuple(p for p in rest if re.fullmatch(r"-?\d+", p))

    by_key = {key(n): t for n, t in runs.items()}
    cpu_by_key = {key(n): c for n, c in cpu.items()}
    for run_name, times in runs.items():
        base, args = key(run_name)
        peer = GBENCH_PEERS.get(base)
        peer_times = (by_key.get((peer[0], args)) or by_key.get((peer[0], ()))) if peer else None
        if peer_times:
            pairs = list(zip(times, peer_times))
            section.ratio(f"{run_name}, wall time", peer[1], [ours / theirs for ours, theirs in pairs])
        # Each in the unit the benchmark chose for itself.
        unit = units[run_name]
        section.value(f"{run_name}, wall time per iteration", [t / _UNIT_MS[unit] for t in times],
                      "µs" if unit == "us" else unit)
        if run_name not in cpu:
            continue
        cpu_peer = GBENCH_CPU_PEERS.get(base)
        peer_cpu = (cpu_by_key.get((cpu_peer[0], args)) or cpu_by_key.get((cpu_peer[0], ()))) if cpu_peer else None
        if peer_cpu:
            section.ratio(f"{run_name}, CPU per MB", cpu_peer[1],
                          [ours / theirs for ours, theirs in zip(cpu[run_name], peer_cpu)])
        section.value(f"{run_name}, CPU per MB", cpu[run_name], "ms")
    return section


def main(argv):
    if len(argv) == 3 and argv[1] == "json":
        with open(argv[2], encoding="utf-8") as f:
            from_json(json.load(f)).write()
    elif len(argv) == 4 and argv[1] == "gbench":
        with open(argv[3], encoding="utf-8") as f:
            from_gbench(argv[2], json.load(f)).write()
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
