#!/usr/bin/env python3
"""Turns one run of the benchmark suite into Markdown tables of ratios.

    summarize.py TIMING_JSON MEMORY_JSON [CALLGRIND_TXT] [--scaling SCALING_JSON]

TIMING_JSON and MEMORY_JSON are Google Benchmark's JSON output of
VornBenchmarks (with repetitions: medians are used) and VornMemoryBenchmarks;
CALLGRIND_TXT is what scripts/callgrind-per-listener.sh printed;
SCALING_JSON is the output of VornScalingBenchmarks. Absolute
times differ from machine to machine; the ratios of one run are what the
tables show, next to each target. Exits with 1 if any benchmark failed.
"""

import json
import re
import sys


def load(path):
    with open(path) as stream:
        return json.load(stream)["benchmarks"]


def medians(entries):
    """run_name -> entry: the median aggregate, or the single run."""
    chosen = {}
    for entry in entries:
        name = entry.get("run_name", entry["name"])
        if entry.get("run_type") == "aggregate":
            if entry.get("aggregate_name") == "median":
                chosen[name] = entry
        elif name not in chosen:
            chosen[name] = entry
    return chosen


def failures(entries):
    return [entry["name"] + ": " + entry.get("error_message", "")
            for entry in entries if entry.get("error_occurred")]


def callgrind_counts(path):
    counts = {}
    if path is None:
        return counts
    with open(path) as stream:
        for line in stream:
            if not line.strip():
                break  # the per-contender table ends at the first blank line
            words = line.split()
            if len(words) == 2:
                try:
                    counts[words[0]] = float(words[1])
                except ValueError:
                    pass
    return counts


SCALING_SIZES = (1000, 10000, 100000, 200000)

SCALING_ROWS = (
    ("broadcast_raw", "broadcast, per raw listener"),
    ("add_raw", "AddListener (raw) among N"),
    ("remove_oldest", "RemoveListener of the oldest of N"),
    ("remove_middle", "RemoveListener of the one halfway along N"),
    ("remove_newest", "RemoveListener of the newest of N"),
    ("drop_dead_weak", "broadcast to N weak listeners, half dead, per record"),
    ("station_find", "FindStation, N stations"),
    ("station_retain", "RetainStation + ReleaseStation, N stations"),
    ("station_broadcast", "StationUtils::BroadcastMessage by identifier, N stations"),
    ("station_register", "RegisterUniqueStation + DisposeStation, N stations"),
    ("flush_calls", "N queued calls flushed, per call"),
    ("flush_posted", "N posted messages flushed, per message"),
    ("flush_throwing", "N queued calls, one in ten throws, per call"),
    ("flush_nested", "N queued calls, one in a hundred flushes nested, per call"),
)


def scaling_costs(entries):
    """(row, N) -> ns per operation (the median where there are repetitions)."""
    costs = {}
    for name, entry in medians(entries).items():
        match = re.match(r"Scaling/(\w+)/(\d+)", name)
        if match and "ns_per_op" in entry:
            costs[(match.group(1), int(match.group(2)))] = entry["ns_per_op"]
    return costs


def fmt_ns(value):
    if value is None:
        return "-"
    return f"{value:,.0f}" if value >= 100 else f"{value:.1f}"


def fmt(value, digits=2):
    return "n/a" if value is None else f"{value:.{digits}f}"


def ratio(numerator, denominator):
    if numerator is None or denominator in (None, 0):
        return None
    return numerator / denominator


def main(argv):
    scaling_path = None
    if "--scaling" in argv:
        at = argv.index("--scaling")
        if at + 1 >= len(argv):
            print(__doc__, file=sys.stderr)
            return 2
        scaling_path = argv[at + 1]
        argv = argv[:at] + argv[at + 2:]
    if len(argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    timing_entries = load(argv[1])
    memory_entries = load(argv[2])
    scaling_entries = load(scaling_path) if scaling_path else []
    timing = medians(timing_entries)
    memory = medians(memory_entries)
    instructions = callgrind_counts(argv[3] if len(argv) == 4 else None)

    def per_listener(contender, listeners):
        entry = timing.get(f"Broadcast/{contender}/{listeners}")
        return None if entry is None else entry.get("per_listener", 0.0) * 1e9

    def rate(name):
        entry = timing.get(name)
        return None if entry is None else entry.get("items_per_second")

    def counter(table, name, key):
        entry = table.get(name)
        return None if entry is None else entry.get(key)

    def time_of(name):
        entry = timing.get(name)
        return None if entry is None else entry.get("real_time")

    out = []
    out.append("### Broadcast: time per listener, as ratios (medians)\n")
    out.append("| N | Vorn raw ÷ virtual loop | Vorn raw ÷ signals2 | Vorn raw ÷ sigc++ "
               "| weak ÷ raw | safe ÷ raw | station ÷ raw | Vorn raw, ns |")
    out.append("|---|---|---|---|---|---|---|---|")
    for listeners in (1, 16, 256, 4096):
        raw = per_listener("vorn_raw", listeners)
        out.append("| {} | {} | {} | {} | {} | {} | {} | {} |".format(
            listeners,
            fmt(ratio(raw, per_listener("virtual_loop", listeners))),
            fmt(ratio(raw, per_listener("signals2", listeners))),
            fmt(ratio(raw, per_listener("sigc", listeners))),
            fmt(ratio(per_listener("vorn_weak", listeners), raw)),
            fmt(ratio(per_listener("vorn_safe", listeners), raw)),
            fmt(ratio(per_listener("vorn_station", listeners), raw)),
            fmt(raw, 1)))

    if instructions:
        out.append("\n### Instructions per listener call at N = 256 (callgrind)\n")
        out.append("| contender | instructions | ÷ Vorn raw |")
        out.append("|---|---|---|")
        raw = instructions.get("vorn_raw")
        for name, value in instructions.items():
            out.append(f"| {name} | {value:.1f} | {fmt(ratio(value, raw))} |")

    out.append("\n### Posting: messages per second delivered, as ratios (medians)\n")
    out.append("| workers | Vorn ÷ asio | Vorn ÷ mutex + deque | median latency µs: "
               "Vorn / asio / mutex + deque |")
    out.append("|---|---|---|---|")
    for workers in (1, 4):
        vorn = rate(f"Post/vorn/{workers}/iterations:1/manual_time")
        asio = rate(f"Post/asio/{workers}/iterations:1/manual_time")
        deque = rate(f"Post/mutex_deque/{workers}/iterations:1/manual_time")
        latencies = [counter(timing, f"Post/{name}/{workers}/iterations:1/manual_time",
                             "latency_us") for name in ("vorn", "asio", "mutex_deque")]
        out.append("| {} | {} | {} | {} |".format(
            workers, fmt(ratio(vorn, asio)), fmt(ratio(vorn, deque)),
            " / ".join(fmt(value, 1) for value in latencies)))

    out.append("\n### Memory and allocations\n")
    out.append("| what | heap bytes | allocations | of them small blocks |")
    out.append("|---|---|---|---|")
    for kind in ("vorn_raw", "vorn_weak", "vorn_safe", "signals2", "sigc"):
        name = f"Memory/register/{kind}/iterations:1"
        out.append("| one {} registration (of 10,000) | {} | {} | {} |".format(
            kind, fmt(counter(memory, name, "bytes_per_registration"), 1),
            fmt(counter(memory, name, "allocs_per_registration")),
            fmt(counter(memory, name, "small_blocks_per_registration"))))
    for kind in ("vorn_raw", "vorn_weak", "vorn_safe", "vorn_station", "signals2", "sigc"):
        name = f"Memory/broadcast/{kind}/256/iterations:1"
        out.append("| one broadcast to 256, {} | | {} | {} |".format(
            kind, fmt(counter(memory, name, "allocs_per_broadcast")),
            fmt(counter(memory, name, "small_blocks_per_broadcast"))))
    post = "Memory/post/vorn/iterations:1"
    out.append("| one post (warm queue) | | {} | {} |".format(
        fmt(counter(memory, post, "allocs_per_post"), 3),
        fmt(counter(memory, post, "small_blocks_per_post"), 3)))
    out.append("| one delivery of a post | | {} | |".format(
        fmt(counter(memory, post, "allocs_per_delivery"), 3)))

    out.append("\n### A burst of posts: what it costs and what stays held\n")
    out.append("| posts | bytes per queued post | taken from malloc per queued post "
               "| held after the flush, MB | RSS kept after the flush, MB "
               "| held after Terminate, MB | RSS kept after Terminate, MB |")
    out.append("|---|---|---|---|---|---|---|")
    for posts in (10000, 100000, 1000000):
        name = f"Memory/burst/vorn/{posts}/iterations:1"

        def megabytes(key):
            value = counter(memory, name, key)
            return None if value is None else value / 1e6

        out.append("| {:,} | {} | {} | {} | {} | {} | {} |".format(
            posts, fmt(counter(memory, name, "bytes_per_queued_post"), 1),
            fmt(counter(memory, name, "malloc_bytes_per_queued_post"), 1),
            fmt(megabytes("kept_bytes_after_flush"), 1), fmt(megabytes("kept_rss_after_flush"), 1),
            fmt(megabytes("kept_bytes_after_stop"), 1), fmt(megabytes("kept_rss_after_stop"), 1)))

    if scaling_entries:
        costs = scaling_costs(scaling_entries)
        out.append("\n### Scaling: ns per operation against N (thread CPU time)\n")
        out.append("| operation | " + " | ".join(f"N = {size:,}" for size in SCALING_SIZES) +
                   " | N = 100,000 ÷ N = 1,000 |")
        out.append("|---|" + "---|" * (len(SCALING_SIZES) + 1))
        for row, label in SCALING_ROWS:
            values = [costs.get((row, size)) for size in SCALING_SIZES]
            growth = ratio(costs.get((row, 100000)), costs.get((row, 1000)))
            out.append(f"| {label} | " + " | ".join(fmt_ns(value) for value in values) +
                       f" | {fmt(growth, 1)} |")

    def check(label, value, limit, at_most=True):
        if value is None:
            verdict = "not measured"
        elif (value <= limit) if at_most else (value >= limit):
            verdict = "met"
        else:
            verdict = "**not met**"
        sign = "≤" if at_most else "≥"
        out.append(f"| {label} | {sign} {limit:g} | {fmt(value)} | {verdict} |")

    out.append("\n### Targets\n")
    out.append("| target | limit | measured | |")
    out.append("|---|---|---|---|")
    for listeners in (256, 4096):
        raw = per_listener("vorn_raw", listeners)
        check(f"raw ÷ signals2, N = {listeners}", ratio(raw, per_listener("signals2", listeners)), 0.5)
        check(f"raw ÷ virtual loop, N = {listeners}",
              ratio(raw, per_listener("virtual_loop", listeners)), 6)
    check("instructions per raw listener call, N = 256", instructions.get("vorn_raw"), 60)
    check("raw per listener, N = 4096 ÷ N = 16",
          ratio(per_listener("vorn_raw", 4096), per_listener("vorn_raw", 16)), 1.3)
    check("allocations per raw broadcast",
          counter(memory, "Memory/broadcast/vorn_raw/256/iterations:1", "allocs_per_broadcast"), 0)
    for kind in ("weak", "safe"):
        for listeners in (256, 4096):
            check(f"{kind} ÷ raw, N = {listeners}",
                  ratio(per_listener(f"vorn_{kind}", listeners),
                        per_listener("vorn_raw", listeners)), 2)
    check("station by identifier ÷ direct broadcast, one listener",
          ratio(per_listener("vorn_station", 1), per_listener("vorn_raw", 1)), 3)
    check("add + remove among 256 ÷ signals2 connect + disconnect",
          ratio(time_of("AddRemove/vorn_raw/256"), time_of("AddRemove/signals2/256")), 1.0)
    for workers in (1, 4):
        vorn = rate(f"Post/vorn/{workers}/iterations:1/manual_time")
        check(f"posting ÷ asio, {workers} worker(s)",
              ratio(vorn, rate(f"Post/asio/{workers}/iterations:1/manual_time")), 1.5, False)
        check(f"posting ÷ mutex + deque, {workers} worker(s)",
              ratio(vorn, rate(f"Post/mutex_deque/{workers}/iterations:1/manual_time")), 1.0,
              False)
    small = counter(memory, post, "small_blocks_per_post")
    check("small-block allocations per post, exactly 1 (distance from 1)",
          None if small is None else abs(small - 1.0), 0)
    check("other allocations per post (the queue's own)",
          counter(memory, post, "other_allocs_per_post"), 0)
    check("heap bytes per raw registration",
          counter(memory, "Memory/register/vorn_raw/iterations:1", "bytes_per_registration"), 64)
    check("heap bytes per weak registration",
          counter(memory, "Memory/register/vorn_weak/iterations:1", "bytes_per_registration"), 48)

    print("\n".join(out))

    failed = failures(timing_entries) + failures(memory_entries) + failures(scaling_entries)
    if failed:
        print("\nFailed benchmarks:", *failed, sep="\n  ", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
