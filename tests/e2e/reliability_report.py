#!/usr/bin/env python3
"""Runs the reliability suites (the CTest entries e2e_reliability_*) in each given build and
writes docs/reliability.md from what they saw.

    tests/e2e/reliability_report.py [--build DIR]... [--out FILE] [--jobs N]

Without --build it uses build-tests-release and build-tests-asan (tests/run.sh's folders)
where they exist. Each build's program is brought up to date first. The suites write one JSON
record per case into the file VASHELO_RELIABILITY_JSON names; this script sets it, runs ctest
and renders the tables. Exits non-zero when a suite failed."""

import argparse
import collections
import dataclasses
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# What each known fault is and where it comes from, by case; shown while its case does not
# hold. None is known now.
FAULT_NOTES = {}


def default_builds():
    return [str(ROOT / name) for name in ("build-tests-release", "build-tests-asan")
            if (ROOT / name / "build.ninja").exists() or (ROOT / name / "Makefile").exists()]


def sanitized(build):
    cache = Path(build) / "CMakeCache.txt"
    return cache.exists() and re.search(r"^VASHELO_SANITIZE:BOOL=ON", cache.read_text(),
                                        re.M) is not None


def run_build(build, jobs, records_path):
    subprocess.run(["cmake", "--build", build, "--target", "vashelo"], check=True,
                   stdout=subprocess.DEVNULL)
    env = dict(os.environ, VASHELO_RELIABILITY_JSON=str(records_path))
    if sanitized(build):
        env.update(ASAN_OPTIONS="detect_leaks=1:abort_on_error=1",
                   LSAN_OPTIONS="suppressions=%s:print_suppressions=0"
                                % (ROOT / "tests" / "lsan.supp"),
                   UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    started = time.monotonic()
    proc = subprocess.run(["ctest", "--test-dir", build, "-R", "^e2e_reliability_", "-V",
                           "-j", str(jobs)], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    wall = time.monotonic() - started
    suites = {}
    numbers = {}
    for line in proc.stdout.splitlines():
        m = re.match(r"\s*\d+/\d+ Test\s+#(\d+): (e2e_reliability_\S+) \.*\s*(\*{0,3}\S+.*?)"
                     r"\s+([\d.]+) sec", line)
        if m:
            suites[m.group(2)] = {"result": m.group(3).strip("* "),
                                  "seconds": float(m.group(4))}
            numbers[m.group(1)] = m.group(2)
    for line in proc.stdout.splitlines():
        m = re.match(r"(\d+): (Ran \d+ tests? in [\d.]+s|OK.*|FAILED.*)$", line)
        if m and numbers.get(m.group(1)) in suites:
            key = "ran" if m.group(2).startswith("Ran") else "summary"
            suites[numbers[m.group(1)]][key] = m.group(2)
    return proc.returncode, wall, suites, proc.stdout


def cell(value):
    if value is None or value == "":
        return ""
    if isinstance(value, float):
        return "%g" % value
    if isinstance(value, (list, dict)):
        value = json.dumps(value, ensure_ascii=False)
    text = str(value).replace("|", "\\|").replace("\n", "\\n")
    return text if len(text) <= 90 else text[:87] + "..."


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(cell(v) for v in row) + " |" for row in rows]
    return "\n".join(out)


def held(records):
    """'yes', 'NO', or per build where they differ."""
    marks = {r["build"]: ("yes" if r["held"] else "NO") for r in records}
    if len(set(marks.values())) == 1:
        return next(iter(marks.values()))
    return ", ".join("%s: %s" % kv for kv in sorted(marks.items()))


def by_case(records, suite):
    cases = collections.OrderedDict()
    for r in records:
        if r["suite"] == suite:
            cases.setdefault(r["case"], {})[r["build"]] = r
    return cases


def pick(builds, *names):
    first = builds.get("normal") or next(iter(builds.values()))
    return [first.get(n) for n in names]


def per_build(builds, name, unit=""):
    return ", ".join("%s %s%s" % (b, cell(r.get(name)), unit) for b, r in sorted(builds.items())
                     if r.get(name) is not None)


def figure_tables(cases):
    """A table per case of every figure it recorded, a column per build."""
    out = []
    for name, b in cases.items():
        names = sorted({k for r in b.values() for k in r} - {
            "suite", "case", "build", "at", "held", "expected", "failure", "group"})
        rows = [(k.replace("_", " "),) + tuple(cell(b[build].get(k)) for build in sorted(b))
                for k in names]
        rows.append(("held",) + tuple("yes" if b[build]["held"] else "NO"
                                      for build in sorted(b)))
        out += ["### %s" % name, "", "expected: %s" % pick(b, "expected")[0], "",
                table(["figure"] + sorted(b), rows), ""]
    return out


def opened(opener):
    """The opener's calls, each its arguments, as one cell."""
    return "; ".join(a for c in (opener or []) for a in c) or "nothing"


def fault_matrix_row(name, b):
    indicator, opener, size, requests, hover = pick(
        b, "indicator", "opener", "file_bytes", "address_requests", "hover_ms")
    after = per_build(b, "after_s", " s") or per_build(b, "shown_after_s", " s")
    return (name, pick(b, "expected")[0], indicator or pick(b, "labels")[0], opened(opener),
            size, requests, hover, after, per_build(b, "close_ms", " ms"),
            per_build(b, "vmhwm_rise_kib", " KiB"), held(b.values()))


def links_row(name, b):
    link, expected, start, clicks = pick(b, "link", "expected", "at_start", "after_clicks")
    clicks = [c for c in (clicks or []) if not c.startswith("mailto:admin")]
    return (name, "`%s`" % link if link else "(empty)", expected,
            "; ".join(start or []) or "nothing", "; ".join(clicks) or "nothing",
            held(b.values()))


def banners_row(name, b):
    size, expected, shows = pick(b, "bytes", "expected", "shows")
    return (name, size, expected, shows, per_build(b, "vmhwm_rise_kib", " KiB"),
            per_build(b, "vmrss_rise_kib", " KiB"), held(b.values()))


def bounds_row(name, b):
    (served, expected, shows, banner, indicator, labels, opener, largest, size,
     after) = pick(b, "served", "expected", "shows", "banner", "indicator", "labels",
                   "opener", "largest_file_bytes", "file_bytes", "file_after")
    window = ("banner %s" % shows if shows else
              "; ".join(x for x in (labels if indicator == "hidden" else indicator,
                                    banner and "banner " + banner) if x))
    return (name, served, expected, window, opened(opener), largest,
            size if size is not None else after, pick(b, "server_sent_bytes")[0],
            per_build(b, "ended_after_s", " s"), pick(b, "refresh_after")[0],
            per_build(b, "vmhwm_rise_kib", " KiB"), held(b.values()))


def planted_row(name, b):
    expected, got, left_expected, left = pick(b, "expected", "outcome", "left_expected", "left")
    return (name, expected, got, left_expected or "nothing",
            left if isinstance(left, str) else ", ".join(
                "%s: %s" % kv for kv in sorted((left or {}).items())) or "nothing",
            per_build(b, "state_after_s", " s"), held(b.values()))


def second_instance_row(name, b):
    shows, requests, first_file, after = pick(b, "second_shows", "second_requests",
                                              "first_file", "file_after_second_close")
    return (name, "second: Erorr; first: its own file",
            "second: %s, %s requests to its server; first: %s" % (shows, requests, first_file),
            "", "3421.fgp after the second's close: %s" % ("there" if after else "removed"), "",
            held(b.values()))


def shared_folders_row(name, b):
    expected, got, opened_link = pick(b, "expected", "outcome", "opened")
    return (name, expected, got, opened_link or "nothing", per_build(b, "close_ms", " ms"),
            held(b.values()))


def censor_row(name, b):
    expected, opened_count, lines = pick(b, "expected", "opened", "lines")
    return (name, expected, opened_count, per_build(b, "seconds", " s"),
            "; ".join("`%s`" % line for line in lines or []) or "none", held(b.values()))


def signals_row(name, b):
    status, left = pick(b, "status", "files_left")
    if status is None:
        status = pick(b, "exit")[0]
    latency = per_build(b, "latency_ms", " ms") or per_build(b, "close_ms", " ms")
    return (name, status, latency, ", ".join(left or []) or "nothing", held(b.values()))


def signal_stress_row(name, b):
    return (name, per_build(b, "runs"), per_build(b, "crashes"),
            ", ".join("%s %s / %s ms" % (build, cell(r.get("median_ms")), cell(r.get("max_ms")))
                      for build, r in sorted(b.items())),
            per_build(b, "runs_with_files_left"), held(b.values()))


def ending_row(name, b):
    status, left, kept = pick(b, "status", "files_left", "kept_running")
    return (name, "keeps running" if kept else status, per_build(b, "latency_ms", " ms"),
            "" if kept else ", ".join(left or []) or "nothing", held(b.values()))


@dataclasses.dataclass(frozen=True)
class Section:
    """One section of the report from the records of one suite: a table with a row a case
    (`row` makes it from the case's records by build), a table a group when `groups` gives
    their order, or, with no `header`, a table of figures a case. `more` adds the rows of
    further suites, (suite, row) each, to the same table."""
    title: str
    intro: str
    suite: str
    header: tuple = ()
    row: object = None
    groups: tuple = None
    more: tuple = ()


SECTIONS = [
    Section(
        "Fault matrix",
        "The address download against a scripted server. Every row ends with a close "
        "request, which must end the program with status 0 and leave no file (the "
        "sanitizer build's close includes its leak scan). *Indicator* is what the window "
        "showed (`hidden`: the picture equalled a clean run of the same lines); *file* is "
        "the size of `3421.fgp` at the end of the run; *hover* is how long the hover help "
        "took to appear while the download waited, the proof that the window answered.",
        "fault matrix",
        ("case", "expected", "indicator", "opener got", "file", "requests", "hover ms",
         "failed/shown after", "close", "peak RSS rise", "held"),
        fault_matrix_row,
        groups=("the connection", "the reply", "the time limits, waited out",
                "the address file's bytes", "100 MiB address files")),
    Section(
        "Links",
        "Each link was served as line 1 and line 5 of the address file; line 1 is opened "
        "at the end of the run and by the go-to-site icon, line 5 by a click on the "
        "banner. Control bytes are shown as `\\xNN`. The reader drops every CR before the "
        "link is looked at, so a link with a CR inside is opened as the address label "
        "shows it, without the CR; a NUL ends the link.",
        "links",
        ("case", "served", "expected", "opener at the end of the run",
         "opener after the two clicks", "held"),
        links_row),
    Section(
        "Banners",
        "A good banner first, then the refresh icon with this one on the server. *Shows* "
        "is what the banner box held afterwards (`kept`: the previous banner, `new`: this "
        "one). The rest of the window had to stay as it was (no error shown). Peak RSS "
        "rise is VmHWM after the refresh minus VmHWM before it.",
        "banners",
        ("case", "bytes", "expected", "shows", "peak RSS rise", "RSS rise", "held"),
        banners_row),
    Section(
        "Download bounds",
        "Replies that never end, announce too much or come a byte every 20 s. The address "
        "file keeps its first 64 KiB, a banner fails at 16 MiB (or at once when its "
        "Content-Length says more), and each download ends at its total time limit: 60 s "
        "for the address file, 120 s for the banner. *Largest file* is the largest size "
        "the cache file had, looked at every 0.5 ms while the reply came; *server sent* "
        "is what the server got out before the program stopped reading; *ended after* "
        "counts from the request. *Then* is the run a refresh started afterwards.",
        "download bounds",
        ("case", "served", "expected", "window showed", "opener got", "largest file",
         "file at the end", "server sent", "ended after", "then", "peak RSS rise", "held"),
        bounds_row,
        groups=("the address file", "the banner")),
    Section(
        "Cookie flood",
        "A server that sets 50 new cookies with every reply (address file and banner "
        "alike, `Path=/`), and the refresh and search icons clicked in turn, each click "
        "once the run before it had ended. The store keeps 50 cookies per host, newest "
        "first; libcurl sends at most 8190 bytes of them, so that only short cookies show "
        "the count. Memory is read after the first 10 refreshes and at the end; CPU time "
        "is the program's, per block of refreshes; a run is from the click to the end of "
        "its banner reply.",
        "cookies"),
    Section(
        "Planted files",
        "Names planted in the current directory before the start; the file or folder a "
        "link points at lives outside it and must keep its bytes, inode and mtime, through "
        "the run and the close request.",
        "planted files",
        ("case", "expected", "seen", "left expected", "left after the close", "state after",
         "held"),
        planted_row,
        more=(("second instance", second_instance_row),)),
    Section(
        "Shared folders",
        "The program run as an ordinary user (setpriv) in a writable, a read-only and a "
        "sticky folder where another user, or the user's own link, had put a name first. "
        "The user's own file outside, which links lead to, must keep its bytes, times and "
        "extended attributes; the window shows what the server sent or \"Erorr\", never "
        "the planted text; nothing planted reaches the opener.",
        "shared folders",
        ("case", "expected", "seen", "opened", "close", "held"),
        shared_folders_row),
    Section(
        "Signals",
        "SIGTERM, SIGINT and SIGHUP while idle and in the middle of each download, from "
        "the signal to the exit seen through a pidfd (budget 100 ms); SIGHUP ignored at "
        "start as under nohup, then SIGTERM; each signal the moment /proc shows the "
        "program's first code has blocked it (20 runs of SIGTERM, 5 of the others; the "
        "slowest end shown); the X server killed while the address download is held; a "
        "standard error whose reader has gone while the banner is cut short; SIGTERM with "
        "the X server stopped (SIGSTOP), so that the UI thread cannot close: one signal "
        "waits out the 2 s grace, a second 0.2 s later ends it at once, from that signal; a "
        "limit of open files below the 32 it needs, from the start to the exit; a soft limit "
        "below the hard one, raised, then a close request. *Left* is what stayed in the "
        "current directory.",
        "signals",
        ("case", "status", "latency", "left", "held"),
        signals_row),
    Section(
        "Signal stress",
        "SIGTERM, SIGINT or SIGHUP, picked at random, at a random moment of one phase of a "
        "run, a new run each time, with core dumps on (tests/e2e/test_signal_stress.py; "
        "VASHELO_SIGNAL_RUNS sets the count). A crash is a status of -11 or -6, a core or a "
        "sanitizer's report. *Time to end* is the median and the largest from the signal to "
        "the exit seen through a pidfd; *left* counts the runs that left a file.",
        "signal stress",
        ("phase", "runs", "crashes", "time to end, median / max", "left", "held"),
        signal_stress_row),
    Section(
        "Signed address files",
        "A build with the tests' own minisign key, against servers that serve a forged or "
        "a signed file.",
        "signed address files"),
    Section(
        "A censor on loopback",
        "The build with the tests' key behind one filter a row, with one way past it left "
        "(tests/e2e/test_censor.py). *To the opener* counts from the program's start to the "
        "opener's call (for the row where nothing is left, to the error); the lines are the "
        "program's own on standard error: what failed, then the way the address came.",
        "a censor on loopback",
        ("censor; what is left", "expected", "opened", "to the opener", "lines", "held"),
        censor_row),
    Section(
        "Ending",
        "From just before the trigger was sent (for a click or key, before xdotool "
        "started; a close request leaves through Xlib) to the exit seen through a pidfd. "
        "Budget 100 ms; a sanitizer build's timed runs skip the leak scan at exit, and the "
        "normal ends are run once more with it. *Left* is what stayed in the current "
        "directory.",
        "ending",
        ("case", "status", "latency", "left", "held"),
        ending_row),
    Section(
        "Stress",
        "500 clicks (xdotool, 4 ms apart) on the refresh icon against a server that paces "
        "each reply over 50 ms, then one run held in its address download with one more "
        "click during it. An overlap is a request that came before the last send of "
        "the previous reply had begun. Qt takes every second click of such a burst as a double "
        "click, which is not a click.",
        "stress"),
]


def section_lines(records, section):
    out = ["## " + section.title, "", section.intro, ""]
    cases = by_case(records, section.suite)
    if not section.header:
        return out + figure_tables(cases)
    if section.groups is None:
        rows = [section.row(name, b) for name, b in cases.items()]
        for suite, row in section.more:
            rows += [row(name, b) for name, b in by_case(records, suite).items()]
        return out + [table(section.header, rows), ""]
    groups = collections.OrderedDict()
    for name, b in cases.items():
        groups.setdefault(pick(b, "group")[0] or "other", []).append((name, b))
    order = list(section.groups)
    for group in sorted(groups, key=lambda g: order.index(g) if g in order else len(order)):
        out += ["### %s%s" % (group[0].upper(), group[1:]), "",
                table(section.header, [section.row(name, b) for name, b in groups[group]]), ""]
    return out


def render(records, runs):
    out = ["# Reliability", "",
           "What the real program was put through on a private X server, against scripted "
           "loopback servers, and what held. Generated by `tests/e2e/reliability_report.py` "
           "from the suites `tests/e2e/test_faults*.py`, `test_links.py`, "
           "`test_hostile_banners.py`, `test_bounds.py`, `test_signed.py`, "
           "`test_shared_folders.py`, `test_signals.py` and `test_signal_stress.py` (CTest "
           "entries "
           "`e2e_reliability_*`, label `e2e`); do not edit by hand.", ""]
    out += ["## Runs", ""]
    rows = []
    for build, (status, wall, suites) in runs.items():
        for name, s in sorted(suites.items()):
            rows.append((build, name.replace("e2e_reliability_", ""), s["result"],
                         "%.1f s" % s["seconds"], s.get("ran", ""), s.get("summary", "")))
        rows.append((build, "all, in parallel", "exit %d" % status, "%.1f s" % wall, "", ""))
    out += [table(["build", "suite", "result", "time", "tests", "unittest"], rows), ""]
    builds = sorted({r["build"] for r in records})
    failed = [r for r in records if not r["held"]]
    out += ["%d case records over %d build(s) (%s); %d did not hold%s." % (
        len(records), len(builds), ", ".join(builds), len(failed),
        ": see *Faults found*" if failed else ""), ""]

    for section in SECTIONS:
        out += section_lines(records, section)

    out += ["## Faults found", ""]
    if not failed:
        out += ["None: every case held.", ""]
    seen = set()
    for r in failed:
        if r["case"] in seen:
            continue
        seen.add(r["case"])
        marks = held([x for x in records if x["case"] == r["case"] and x["suite"] == r["suite"]])
        out += ["- **%s** (%s; held: %s). %s Seen: %s" % (
            r["case"], r["suite"], marks, FAULT_NOTES.get(r["case"], ""),
            cell(r.get("failure", "")))]
    out += ["", "The suites mark these cases as expected failures, so that they pass while the "
            "fault is there and fail (unexpected success) once it is fixed.", ""]

    out += ["## In-process proofs", "",
            "Beside these end-to-end runs the project has fuzzing, a ThreadSanitizer build and "
            "a 200-run soak of the lookup: see tests/fuzz and "
            "tests/unit/lookup_soak_test.cpp. A lookup whose worker thread cannot start shows "
            "the error state at once, told as no server reached, and the next start runs "
            "(tests/unit/lookup_test.cpp); the signal watchdog and the file limit are proved in "
            "child processes in tests/unit/process_setup_test.cpp.", ""]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", help="a configured build folder")
    parser.add_argument("--out", default=str(ROOT / "docs" / "reliability.md"))
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    args = parser.parse_args()
    builds = args.build or default_builds()
    if not builds:
        parser.error("no build folder: configure one (tests/run.sh does) or pass --build")
    records = []
    runs = {}
    status = 0
    for build in builds:
        with tempfile.NamedTemporaryFile(prefix="vashelo-reliability-", suffix=".jsonl",
                                         delete=False) as f:
            path = Path(f.name)
        try:
            code, wall, suites, output = run_build(build, args.jobs, path)
            records += [json.loads(line) for line in path.read_text().splitlines() if line]
        finally:
            path.unlink()
        name = "asan" if sanitized(build) else "normal"
        runs[name] = (code, wall, suites)
        sys.stdout.write("%s (%s): ctest exit %d in %.1f s\n" % (build, name, code, wall))
        if code != 0:
            status = 1
            sys.stdout.write(output[-20000:])
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    Path(args.out).write_text(render(records, runs))
    sys.stdout.write("wrote %s\n" % args.out)
    return status


if __name__ == "__main__":
    sys.exit(main())
