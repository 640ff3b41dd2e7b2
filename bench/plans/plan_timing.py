#!/usr/bin/python3
"""Plan latency of two builds on the same seeded random trips, measured alternating.

Runs plan-timing (bench/plans/plan_timing.cpp: the planner alone, no checks) of the BEFORE and the
AFTER build over plan-check's trips on every bundled extract (imported as plan_check.py imports them,
into the same work folder), in chunks of --chunk trips: the builds take turns chunk by chunk and the
first of each chunk alternates, so a drift in the machine's load falls on both. Each trip counts with
the fastest of --repeat plans in a row. Prints per map and vehicle the plan time medians and 95th
percentiles, the trips whose answer differs (by digest), and over the trips with the same answer the
median of the per-trip ratios after/before with its 10th and 90th percentiles, for the answers that
complete the trip and for those that fall short (fail, run empty or stop at the iteration limit)
apart; the load average at the start and at the end.

  bench/plans/plan_timing.py --before BUILD_DIR --after BUILD_DIR [OSM_DIR] [--set margins|standard]
                             [--trips 1000] [--chunk 100] [--repeat 3] [--seed 18] [--jobs 1]
                             [--map NAME ...] [--work-dir DIR]

Both build folders need bench/plans/plan-timing (ninja plan-timing); the extracts are imported with the
AFTER build's tools.

Map data (c) OpenStreetMap contributors, ODbL 1.0.
"""

import argparse
import concurrent.futures
import os
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import plan_check  # noqa: E402  (the extracts, their import and the work folder)
from plan_check import REPO, compare  # noqa: E402

VEHICLE_SETS = {
    "margins": [("example", REPO / "config/vehicles/zephrun_ev.yaml", 2, 100),
                ("small", REPO / "testing/plan/vehicles/small_ev.yaml", 2, 100)],
    "standard": [("example", REPO / "config/vehicles/zephrun_ev.yaml", 5, 30),
                 ("stress", REPO / "testing/plan/vehicles/stress_ev.yaml", 10, 100)],
}


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def timing(binary, files, vehicle, args, first, count):
    """{trip: (ms, digest)} of one plan-timing run."""
    name, yaml, lo, hi = vehicle
    out = subprocess.run([str(binary), "--graph", str(files["graph"]), "--overlay", str(files["overlay"]),
                          "--chargers", str(files["chargers"]), "--vehicle", f"{name}:{yaml}:{lo}:{hi}",
                          "--seed", str(args.seed), "--first", str(first), "--count", str(count),
                          "--repeat", str(args.repeat)],
                         check=True, capture_output=True, text=True).stdout
    runs = {}
    for line in out.splitlines():
        trip, ms, digest, short = line.split("\t")
        runs[int(trip)] = (float(ms), digest, short)
    return runs


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def time_map(binaries, name, files, vehicle, args):
    plan_check.log(f"{name} {vehicle[0]}: timing {args.trips} trips")
    before, after = {}, {}
    for k, first in enumerate(range(0, args.trips, args.chunk)):
        count = min(args.chunk, args.trips - first)
        order = ("before", "after") if k % 2 == 0 else ("after", "before")
        for which in order:
            (before if which == "before" else after).update(
                timing(binaries[which], files, vehicle, args, first, count))
    same = [t for t in before if before[t][1] == after[t][1]]
    b_ms = [v[0] for v in before.values()]
    a_ms = [v[0] for v in after.values()]
    row = {
        "map": plan_check.short(name), "vehicle": vehicle[0], "trips": len(before),
        "changed": len(before) - len(same),
        "before_median": statistics.median(b_ms), "after_median": statistics.median(a_ms),
        "before_p95": percentile(b_ms, 0.95), "after_p95": percentile(a_ms, 0.95),
    }
    for kind, trips in (("complete", [t for t in same if before[t][2] == "-"]),
                        ("short", [t for t in same if before[t][2] != "-"])):
        ratios = [after[t][0] / before[t][0] for t in trips if before[t][0] > 0]
        row[kind] = (f"{len(trips)}: {statistics.median(ratios):.3f} ({percentile(ratios, 0.10):.2f}–"
                     f"{percentile(ratios, 0.90):.2f})" if ratios else f"{len(trips)}")
    return row


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("osm_dir", nargs="?", default=str(REPO / "../shared/data/osm"),
                    help="folder holding the extracts (default: ../shared/data/osm next to the repository)")
    ap.add_argument("--before", required=True, help="build folder of the code before")
    ap.add_argument("--after", required=True, help="build folder of the code after (its tools import the maps)")
    ap.add_argument("--set", choices=tuple(VEHICLE_SETS), default="margins", help="vehicles and start states of charge")
    ap.add_argument("--trips", type=int, default=1000, help="trips per map and vehicle")
    ap.add_argument("--chunk", type=int, default=100, help="trips per turn of a build")
    ap.add_argument("--repeat", type=int, default=3, help="plans per trip, the fastest counts")
    ap.add_argument("--seed", type=int, default=18, help="seed of the trips")
    ap.add_argument("--jobs", type=int, default=1, help="maps and vehicles timed at the same time")
    ap.add_argument("--map", action="append", default=[], metavar="NAME", help="only this extract (repeatable)")
    ap.add_argument("--work-dir", help="where the imported maps go (default: <after>/plan-check)")
    args = ap.parse_args()
    if min(args.trips, args.chunk, args.repeat, args.jobs) < 1:
        ap.error("--trips, --chunk, --repeat and --jobs must be at least 1")
    maps = [(m, c) for m, c in compare.MAPS if not args.map or any(m.startswith(name) for name in args.map)]
    if not maps:
        ap.error(f"--map matches none of {', '.join(m for m, _ in compare.MAPS)}")
    binaries = {w: Path(getattr(args, w)).resolve() / "bench/plans/plan-timing" for w in ("before", "after")}
    for which, binary in binaries.items():
        if not binary.exists():
            ap.error(f"--{which}: no {binary} (ninja -C {getattr(args, which)} plan-timing)")

    args.build_dir = args.after
    osm_dir, build_dir, work = compare.folders(args, maps, "plan-check", "plan-check")
    tools = plan_check.build(build_dir)
    imported = [plan_check.import_map(osm_dir / pbf, country, tools, work) for pbf, country in maps]
    jobs = [(name, files, v) for name, files in imported for v in VEHICLE_SETS[args.set]]
    start_load = load_average()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        rows = list(pool.map(lambda j: time_map(binaries, *j, args), jobs))
    print(f"Plan latency, before ({args.before}) and after ({args.after}): {args.trips} trips per map and vehicle, "
          f"seed {args.seed}, chunks of {args.chunk} alternating, fastest of {args.repeat}, {args.jobs} at a time; "
          f"load average {start_load} at the start, {load_average()} at the end.\n")
    print("| map | vehicle | changed answers | median ms before → after | p95 ms before → after "
          "| same answer, complete: trips: ratio median (p10–p90) | same answer, short: trips: ratio median (p10–p90) |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['map']} | {r['vehicle']} | {r['changed']} | {r['before_median']:.1f} → {r['after_median']:.1f} "
              f"| {r['before_p95']:.1f} → {r['after_p95']:.1f} | {r['complete']} | {r['short']} |")


if __name__ == "__main__":
    main()
