#!/usr/bin/python3
"""PlanRouteV2 answers over seeded random trips on every bundled extract, judged by the plan checker.

Builds osm-import, spine-overlay-build and plan-check, imports each extract with synthetic chargers at
its fuel stations (osm-import --synthetic-chargers-at-fuel, the country code as bench/peer/compare.py
gives it) and builds its spine overlay, both cached in the work folder until the extract or a tool
changes. Then runs plan-check on every map (--set standard: the example vehicle at 5-30 % and the
stress vehicle at 10-100 %; --set margins: the example and the small vehicle, both at 2-100 %;
--trips each) and prints one Markdown table: per map and vehicle the trips, the successful answers,
the plans breaking each rule and the plan latency (median and p95 of the planner call, in ms),
followed by the first failing trips of each rule, then per map the trips into and out of pockets behind
private roads (--pocket-trips per map, plan-check --pocket-trips) that failed or did not say where
the route ends. Each failing random trip is replayed with

  bench/plans/plan_check.py --map NAME --replay INDEX [--set margins]

which prints the trip's request as a scripts/plan-route.py command line, the answer, the findings and
the oracle's chains of stops.

The per-map JSON results (with each trip's answer digest and rules) go to the work folder, or to
--results-dir. Two such runs (before and after a planner change) compare with

  bench/plans/plan_check.py --compare BEFORE AFTER

(folders of per-map JSON files, or two files): the table with "before -> after" in every cell, the
trips whose answer changed, and those of them where no rule fired before (which a change that only
mends what the rules find must leave unchanged), split into those whose plan is the same but for its
warnings, those that gave up, ran empty or fell below the reserve before, and the rest.

  bench/plans/plan_check.py [OSM_DIR] [--trips 1000] [--seed 18] [--jobs 2] [--map NAME ...]
                            [--set standard|margins] [--build-dir DIR] [--work-dir DIR]
                            [--results-dir DIR] [--examples 3] [--pocket-trips 100] [--replay INDEX]
  bench/plans/plan_check.py --compare BEFORE AFTER

Map data (c) OpenStreetMap contributors, ODbL 1.0.
"""

import argparse
import concurrent.futures
import json
import re
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "bench" / "peer"))
import compare  # noqa: E402  (the extracts, their country codes and the table printer)

TOOLS = ("osm-import", "spine-overlay-build", "plan-check")
# Rules that are counted but are no fault.
INFO_RULES = ("stop_uturn", "via_uturn", "junction_uturn", "below_reserve_feasible")
# Rules whose firing on a trip is no reason for its answer to change.
UTURN_RULES = ("stop_uturn", "via_uturn", "junction_uturn")
# Counts per map and vehicle besides the rules: JSON key, row label.
COUNTS = (("successes", "successes"), ("iteration_limit", "cut short by the iteration limit (info)"),
          ("gave_up_or_empty", "gave up or ran empty (info)"), ("below_reserve", "below the reserve (info)"))


def log(text):
    print(f"plan-check: {text}", file=sys.stderr, flush=True)


def build(build_dir):
    log(f"building {', '.join(TOOLS)} in {build_dir}")
    if not (build_dir / "build.ninja").exists():
        compare.run(["cmake", "-S", str(REPO), "-B", str(build_dir), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                     "-DVELOR_BUILD_BENCHMARKS=ON"], stdout=subprocess.DEVNULL)
    compare.run(["ninja", "-C", str(build_dir), *TOOLS], stdout=subprocess.DEVNULL)
    return {
        "osm-import": build_dir / "tools/osm-import/osm-import",
        "spine-overlay-build": build_dir / "tools/spine-overlay/build-tool/spine-overlay-build",
        "plan-check": build_dir / "bench/plans/plan-check",
    }


def stale(target, sources):
    return not target.exists() or any(s.stat().st_mtime > target.stat().st_mtime for s in sources)


def import_map(pbf, country, tools, work):
    """The map's graph, overlay and charger files, made again when the extract or a tool is newer."""
    name = pbf.name.removesuffix(".osm.pbf")
    files = {"graph": work / f"{name}.graph", "overlay": work / f"{name}.spine", "chargers": work / f"{name}.chargers.json"}
    if stale(files["graph"], [pbf, tools["osm-import"]]) or not files["chargers"].exists():
        log(f"{name}: importing")
        compare.run([str(tools["osm-import"]), str(pbf), "--country", country, "--synthetic-chargers-at-fuel",
                     "--chargers", str(files["chargers"]), "--output", str(files["graph"]), "--quiet"],
                    stdout=subprocess.DEVNULL)
    if stale(files["overlay"], [files["graph"], tools["spine-overlay-build"]]):
        log(f"{name}: building the spine overlay")
        compare.run([str(tools["spine-overlay-build"]), str(files["graph"]), "-o", str(files["overlay"]), "-q"],
                    stdout=subprocess.DEVNULL)
    return name, files


def plan_check_command(tools, name, files, args):
    return [str(tools["plan-check"]), "--graph", str(files["graph"]), "--overlay", str(files["overlay"]),
            "--chargers", str(files["chargers"]), "--map-name", name, "--seed", str(args.seed),
            "--vehicle-set", args.set]


def check_map(tools, name, files, args, results):
    log(f"{name}: planning {args.trips} trips per vehicle")
    result = results / f"{name}.json"
    with open(results / f"{name}.md", "w") as out:
        compare.run(plan_check_command(tools, name, files, args) +
                    ["--trips", str(args.trips), "--examples", str(args.examples), "--json", str(result),
                     "--pocket-trips", str(args.pocket_trips)],
                    stdout=out, stderr=subprocess.DEVNULL)
    log(f"{name}: done")
    return json.loads(result.read_text())


def short(name):
    """An extract's name without its date: tiny-monaco-center-2016 is tiny-monaco."""
    return re.sub(r"-(center-)?\d{4}.*$", "", name)


def print_results(results, trips, seed):
    columns = [(r["map"], v) for r in results for v in r["vehicles"]]
    rules = list(columns[0][1]["rules"].keys()) if columns else []
    head = ["rule"] + [f"{short(m)} {v['vehicle']}" for m, v in columns]
    lines = [["trips"] + [str(v["trips"]) for _, v in columns]]
    for key, label in COUNTS:
        lines.append([label] + [str(v.get(key, "-")) for _, v in columns])
    for rule in rules:
        label = rule + (" (info)" if rule in INFO_RULES else "")
        lines.append([label] + [str(v["rules"][rule]) for _, v in columns])
    lines.append(["plan ms, median"] + [f"{v['plan_ms_median']:.1f}" for _, v in columns])
    lines.append(["plan ms, p95"] + [f"{v['plan_ms_p95']:.1f}" for _, v in columns])
    print(f"\nPlanRouteV2 on random trips, {trips} per map and vehicle (seed {seed}); {compare.machine()}\n")
    compare.print_markdown_table(head, lines)
    print("\nFirst failing trips per rule (replay: bench/plans/plan_check.py --map MAP --replay INDEX):\n")
    for rule in (r for r in rules if r not in INFO_RULES):
        for m, v in columns:
            for e in v["examples"]:
                if e["rule"] == rule:
                    print(f"- {rule}: {short(m)} {v['vehicle']}, trip {e['index']} ({e['kind']}): {e['detail']}")
    pockets = [(r["map"], r["pockets"]) for r in results if "pockets" in r]
    if pockets:
        print("\nTrips into and out of pockets behind private roads (nodes within 150 m of a public road):\n")
        compare.print_markdown_table(
            ["map", "pocket nodes", "trips", "ending at the public road", "with problems"],
            [[short(m), str(p["pocket_nodes"]), str(p["trips"]), str(p["moved"]), str(len(p["problems"]))]
             for m, p in pockets])
        for m, p in pockets:
            for problem in p["problems"][:3]:
                print(f"- {short(m)}: {problem}")


def read_run(path):
    """The per-map results of one run: a folder of JSON files or one file, by map name."""
    path = Path(path)
    files = sorted(path.glob("*.json")) if path.is_dir() else [path]
    runs = [json.loads(f.read_text()) for f in files]
    return {r["map"]: r for r in runs}


def compare_runs(before_path, after_path):
    """Prints the two runs side by side and the trips whose answer changed."""
    before, after = read_run(before_path), read_run(after_path)
    columns = []
    for name in before:
        if name not in after:
            continue
        vehicles = {v["vehicle"]: v for v in after[name]["vehicles"]}
        columns += [(name, b, vehicles[b["vehicle"]]) for b in before[name]["vehicles"] if b["vehicle"] in vehicles]
    if not columns:
        sys.exit("plan-check: the two runs share no map and vehicle")
    rules = list(dict.fromkeys(r for _, b, a in columns for r in list(b["rules"]) + list(a["rules"])))
    pair = lambda b, a: f"{b} → {a}"
    head = ["rule"] + [f"{short(m)} {b['vehicle']}" for m, b, _ in columns]
    lines = [["trips"] + [pair(b["trips"], a["trips"]) for _, b, a in columns]]
    for key, label in COUNTS:
        lines.append([label] + [pair(b.get(key, "-"), a.get(key, "-")) for _, b, a in columns])
    for rule in rules:
        label = rule + (" (info)" if rule in INFO_RULES else "")
        lines.append([label] + [pair(b["rules"].get(rule, "-"), a["rules"].get(rule, "-")) for _, b, a in columns])
    lines.append(["plan ms, median"] + [pair(f"{b['plan_ms_median']:.1f}", f"{a['plan_ms_median']:.1f}")
                                        for _, b, a in columns])
    lines.append(["plan ms, p95"] + [pair(f"{b['plan_ms_p95']:.1f}", f"{a['plan_ms_p95']:.1f}") for _, b, a in columns])
    changed_rows, unexplained = [], []
    # Changed answers without a rule fired before: the same plan but for its warnings, an answer
    # that fell short before (gave up, ran empty or below the reserve), or neither.
    kinds = ("warnings only", "short before", "rest")
    for m, b, a in columns:
        digests_b, digests_a = b.get("trip_digest"), a.get("trip_digest")
        if digests_b is None or digests_a is None:
            changed_rows.append("-")
            continue
        changed = [i for i, (x, y) in enumerate(zip(digests_b, digests_a)) if x != y]
        changed_rows.append(str(len(changed)))
        for i in changed:
            fired = [r for r in b["trip_rules"][i] if r not in UTURN_RULES]
            if fired:
                continue
            plans_b, plans_a = b.get("trip_plan_digest"), a.get("trip_plan_digest")
            if plans_b and plans_a and plans_b[i] == plans_a[i]:
                kind = kinds[0]
            elif b.get("trip_short_of") and b["trip_short_of"][i]:
                kind = kinds[1]
            else:
                kind = kinds[2]
            unexplained.append((m, b["vehicle"], i, a["trip_rules"][i], kind))
    count = lambda mm, vv, kind=None: str(sum(1 for m, v, _, _, k in unexplained
                                              if m == mm and v == vv and kind in (None, k)))
    lines.append(["answers changed"] + changed_rows)
    lines.append(["of them with no rule fired before"] + [count(m, b["vehicle"]) for m, b, _ in columns])
    for kind in kinds:
        lines.append([f"... {kind}"] + [count(m, b["vehicle"], kind) for m, b, _ in columns])
    print(f"\nPlanRouteV2 on random trips, before ({before_path}) → after ({after_path})\n")
    compare.print_markdown_table(head, lines)
    print("\nChanged answers per map and vehicle (trip: rules before → rules after):\n")
    for m, b, a in columns:
        if b.get("trip_digest") is None or a.get("trip_digest") is None:
            continue
        changed = [i for i, (x, y) in enumerate(zip(b["trip_digest"], a["trip_digest"])) if x != y]
        if changed:
            print(f"- {short(m)} {b['vehicle']}: " + "; ".join(
                f"{i}: {','.join(b['trip_rules'][i]) or 'none'} → {','.join(a['trip_rules'][i]) or 'none'}"
                for i in changed))
    print(f"\nChanged answers where no rule fired before (must be none): {len(unexplained)}")
    for m, v, i, rules_after, kind in unexplained:
        print(f"- {short(m)} {v}, trip {i}, {kind} (after: {','.join(rules_after) or 'none'})")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("osm_dir", nargs="?", default=str(REPO / "../shared/data/osm"),
                    help="folder holding the extracts (default: ../shared/data/osm next to the repository)")
    ap.add_argument("--trips", type=int, default=1000, help="trips per map and vehicle")
    ap.add_argument("--seed", type=int, default=18, help="seed of the trips")
    ap.add_argument("--examples", type=int, default=3, help="failing trips listed per rule, map and vehicle")
    ap.add_argument("--jobs", type=int, default=2, help="maps planned at the same time")
    ap.add_argument("--build-dir", default=str(REPO / "build"), help="CMake build folder (Release)")
    ap.add_argument("--work-dir", help="where the imported maps and results go (default: <build-dir>/plan-check)")
    ap.add_argument("--map", action="append", default=[], metavar="NAME",
                    help="only this extract, e.g. --map andorra (repeatable; default: every bundled extract)")
    ap.add_argument("--replay", type=int, metavar="INDEX", help="plan trip INDEX on the --map and print it")
    ap.add_argument("--set", choices=("standard", "margins"), default="standard",
                    help="vehicles and start states of charge: standard (example 5-30 %%, stress 10-100 %%) or "
                         "margins (example and small, both 2-100 %%)")
    ap.add_argument("--pocket-trips", type=int, default=100, metavar="N",
                    help="also plan N trips into and out of pockets behind private roads per map (default 100)")
    ap.add_argument("--results-dir", help="where the per-map JSON and Markdown results go (default: the work folder)")
    ap.add_argument("--compare", nargs=2, metavar=("BEFORE", "AFTER"),
                    help="compare two runs' JSON results (folders or files) instead of running")
    args = ap.parse_args()
    if args.compare:
        compare_runs(*args.compare)
        return
    if args.trips < 1 or args.jobs < 1:
        ap.error("--trips and --jobs must be at least 1")
    maps = [(m, c) for m, c in compare.MAPS if not args.map or any(m.startswith(name) for name in args.map)]
    if not maps:
        ap.error(f"--map matches none of {', '.join(m for m, _ in compare.MAPS)}")
    if args.replay is not None and len(maps) != 1:
        ap.error("--replay needs one --map")

    osm_dir, build_dir, work = compare.folders(args, maps, "plan-check", "plan-check")

    tools = build(build_dir)
    imported = [import_map(osm_dir / pbf, country, tools, work) for pbf, country in maps]
    if args.replay is not None:
        name, files = imported[0]
        compare.run(plan_check_command(tools, name, files, args) + ["--replay", str(args.replay)],
                    stderr=subprocess.DEVNULL)
        return
    results_dir = Path(args.results_dir).resolve() if args.results_dir else work
    results_dir.mkdir(parents=True, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(lambda m: check_map(tools, m[0], m[1], args, results_dir), imported))
    print_results(results, args.trips, args.seed)
    print(f"\nper-map tables and all examples with their plan-route.py commands: {results_dir}/*.md")


if __name__ == "__main__":
    main()
