#!/usr/bin/python3
"""Spine routes on real maps: how much longer than direct routes, and how long a route request takes.

One command does everything: builds osm-import, spine-overlay-build and spine-real-map, then

  (a) imports Neubrandenburg tiled 3x3 (--quality-tile; the extract alone is about 20 x 20 km, too small for trips of
      20 to 80 km), builds its overlays (both skeleton rules) and routes seeded trips of 20 to 80 km great-circle under the
      car shortest, car fastest and default EV profiles: the spine route against the direct route
      between the same nodes (median and worst ratio of length and of cost), with the spine route's
      extra cost split by where it arises (end legs to the skeleton, hubs, corridor choice);
  (b) imports Neubrandenburg tiled to a country-scale network (at least --target-nodes nodes, wide
      enough for 800 km trips), builds its overlay and times plan_route_extras_with_hints from
      coordinates for seeded trips of 100 to 800 km (median and 95th percentile, and the share of the
      spine route and of its steps);
  (c) compares spine and direct routes as in (a) on fewer trips of 100 to 800 km of that network
      (--long-trips, 0 to skip).

It prints the tables as Markdown; --update-readme also writes them into bench/README.md as the
section "Spine routes on real maps" (replacing that section only).

  bench/spine/measure.py [--osm-dir DIR] [--quality-trips 200] [--quality-tile 3x3] [--timing-trips 60]
                         [--long-trips 20] [--seed 20240611] [--target-nodes 5000000] [--jobs N]
                         [--build-dir DIR] [--update-readme]

--timing-trips 0 --long-trips 0 measures (a) alone (no country-scale graph is built); --update-readme
then replaces only the part of the section up to the end of (a).

Map data (c) OpenStreetMap contributors, ODbL 1.0.
"""

import argparse
import csv
import math
import os
import platform
import statistics
from collections import Counter
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
MAP = "neubrandenburg.osm.pbf"
COUNTRY = "DE"
QUALITY_TILE = "3x3"
TILE_GAP_DEG = 0.02  # osm-import's default gap between tiled copies
COUNTRY_WIDTH_KM = 850.0  # a little more than the longest trip
PROFILES = ["car-shortest", "car-fastest", "ev"]
# Overlay builder options by skeleton rule; the first is the builder's default, which the service runs on.
SKELETONS = {"every-node": [], "major-road": ["--major-road-skeleton"]}
SECTION = "## Spine routes on real maps"


def log(text):
    print(f"measure: {text}", file=sys.stderr, flush=True)


def run(cmd, **kw):
    return subprocess.run([str(c) for c in cmd], check=True, **kw)


def timed(cmd, log_file):
    """Runs a command with its output into log_file; the wall time in seconds."""
    t0 = time.monotonic()
    with open(log_file, "w") as f:
        run(cmd, stdout=f, stderr=subprocess.STDOUT)
    return time.monotonic() - t0


def build(build_dir, jobs):
    log(f"building osm-import, spine-overlay-build and spine-real-map in {build_dir}")
    run(["cmake", "-S", REPO, "-B", build_dir, "-G", "Ninja", "-DVELOR_BUILD_BENCHMARKS=ON",
         "-DVELOR_BUILD_TESTS=OFF"], stdout=subprocess.DEVNULL)
    run(["ninja", "-C", build_dir, f"-j{jobs}", "osm-import", "spine-overlay-build", "spine-real-map"],
        stdout=subprocess.DEVNULL)
    return {
        "import": build_dir / "tools/osm-import/osm-import",
        "overlay": build_dir / "tools/spine-overlay/build-tool/spine-overlay-build",
        "driver": build_dir / "bench/spine-real-map",
    }


def graph_info(tools, graph):
    out = subprocess.run([str(tools["driver"]), "info", str(graph)], check=True, capture_output=True,
                         text=True).stdout
    info = {}
    for line in out.splitlines():
        key, value = line.split()
        info[key] = float(value)
    return info


def make_graph(tools, osm, work, name, tile, skeletons):
    """Imports the extract (tiled when tile is not None) and builds one overlay per skeleton rule;
    returns the paths, sizes and times."""
    graph = work / f"{name}.graph"
    cmd = [tools["import"], osm, "-o", graph, "--country", COUNTRY]
    if tile:
        cmd += ["--tile", tile, "--tile-gap", str(TILE_GAP_DEG)]
    log(f"importing {osm.name} ({tile or 'single'})")
    import_s = timed(cmd, work / f"{name}.import.log")
    info = graph_info(tools, graph)
    g = {
        "graph": graph, "tile": tile, "nodes": int(info["nodes"]), "edges": int(info["edges"]),
        "width_km": info["width_km"], "height_km": info["height_km"],
        "graph_mb": graph.stat().st_size / 1048576, "import_s": import_s, "overlays": {},
    }
    for skeleton in skeletons:
        overlay, overlay_log = work / f"{name}.{skeleton}.spine", work / f"{name}.{skeleton}.overlay.log"
        log(f"building the overlay of {graph.name} ({skeleton} skeleton)")
        overlay_s = timed([tools["overlay"], graph, "-o", overlay, *SKELETONS[skeleton]], overlay_log)
        # The builder's last line: "spine-overlay-build: wrote FILE (C clusters, K corridors) in T s".
        summary = overlay_log.read_text().strip().rsplit("\n", 1)[-1]
        g["overlays"][skeleton] = {
            "path": overlay, "mb": overlay.stat().st_size / 1048576, "s": overlay_s,
            "counts": summary[summary.find("(") + 1:summary.find(")")] if "(" in summary else "?",
        }
    return g


def read_tsv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def percentile(values, q):
    """Nearest-rank percentile (q in 0..100) of a non-empty list."""
    ordered = sorted(values)
    rank = max(1, math.ceil(len(ordered) * q / 100))
    return ordered[rank - 1]


def quality_table(rows, skeleton, choice=True):
    """Markdown rows of one quality run; `choice` is false for trips of 80 km and more, where the
    service makes no direct search."""
    lines = [
        "| skeleton | profile | trips | spine chosen | length ratio med | p90 | worst | cost ratio med | p90 | worst "
        "| extra cost: end legs | hubs | corridors | spine cost below direct | restricted turns: spine | direct |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    notes = []
    for profile in PROFILES:
        mine = [r for r in rows if r["profile"] == profile]
        ok = [r for r in mine if r["status"] == "ok"]
        if not ok:
            lines.append(f"| {skeleton} | {profile} | 0/{len(mine)} | | | | | | | | | | | | | |")
            continue
        length = [float(r["spine_m"]) / float(r["direct_m"]) for r in ok]
        cost = [float(r["spine_cost"]) / float(r["direct_cost"]) for r in ok]
        # The service keeps the spine route unless the direct search (2000000 steps) is strictly cheaper.
        spine_kept = sum(1 for r in ok if not (int(r["direct_steps"]) <= 2000000
                                               and float(r["direct_cost"]) < float(r["spine_cost"])))
        parts = [sum(float(r[k]) for r in ok) for k in ("ends_excess", "hub_excess", "corridor_excess")]
        total = sum(parts) or 1.0
        worst = max(ok, key=lambda r: float(r["spine_m"]) / float(r["direct_m"]))
        lines.append(
            f"| {skeleton} | {profile} | {len(ok)}/{len(mine)} "
            f"| {f'{100 * spine_kept / len(ok):.0f} %' if choice else 'always'} "
            f"| {statistics.median(length):.3f} | {percentile(length, 90):.3f} | {max(length):.3f} "
            f"| {statistics.median(cost):.3f} | {percentile(cost, 90):.3f} | {max(cost):.3f} "
            f"| {100 * parts[0] / total:.0f} % | {100 * parts[1] / total:.0f} % | {100 * parts[2] / total:.0f} % "
            f"| {sum(int(r['spine_below_direct']) for r in ok)} "
            f"| {sum(1 for r in ok if int(r['spine_restricted']) > 0)} "
            f"| {sum(1 for r in ok if int(r['direct_restricted']) > 0)} |")
        over_2m = sum(1 for r in ok if int(r["direct_steps"]) > 2000000)
        kinds = Counter(k for r in ok if r["restricted_at"] != "-" for k in r["restricted_at"].split(","))
        forbidden = (f"{sum(1 for r in ok if int(r['spine_restricted']) > 0)} "
                     f"({', '.join(f'{k} {n}' for k, n in sorted(kinds.items())) or 'none'}; direct routes: "
                     f"{sum(1 for r in ok if int(r['direct_restricted']) > 0)})")
        loops = statistics.median(float(r["joined_m"]) / float(r["spine_m"]) for r in ok)
        notes.append(
            f"{skeleton} skeleton, {profile}: worst trip {worst['trip']} ({float(worst['km']):.1f} km): spine "
            f"{float(worst['spine_m']) / 1000:.1f} km, direct {float(worst['direct_m']) / 1000:.1f} km, end legs "
            f"{float(worst['start_leg_m']) / 1000:.1f} + {float(worst['end_leg_m']) / 1000:.1f} km, "
            f"{worst['clusters']} clusters; joined path before loop removal / after: median {loops:.3f}; "
            f"direct searches over 2000000 steps: {over_2m}; spine routes turning against a turn "
            f"restriction: {forbidden}")
    return lines, notes


def timing_table(rows, profile):
    ok = [r for r in rows if r["status"] == "ok"]
    if not ok:
        return [f"no trip routed ({len(rows)} tried)"]
    total = [float(r["total_ms"]) for r in ok]
    spine = [float(r["spine_ms"]) for r in ok]
    snap = [float(r["snap_ms"]) for r in ok]
    steps = {k: sum(float(r[k]) for r in ok) for k in ("ends_ms", "macro_ms", "middle_ms")}
    steps_sum = sum(steps.values()) or 1.0
    km = [float(r["route_m"]) / 1000 for r in ok]
    detour = [float(r["route_m"]) / 1000 / float(r["km"]) for r in ok]
    return [
        "| profile | trips | route km med | detour | time med ms | p95 ms | max ms | snapping med ms "
        "| spine route share | of it: end legs | macro search | stitching |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
        f"| {profile} | {len(ok)}/{len(rows)} | {statistics.median(km):.0f} | {statistics.median(detour):.2f} "
        f"| {statistics.median(total):.1f} "
        f"| {percentile(total, 95):.1f} | {max(total):.1f} | {statistics.median(snap):.3f} "
        f"| {100 * sum(spine) / sum(total):.0f} % "
        f"| {100 * steps['ends_ms'] / steps_sum:.0f} % | {100 * steps['macro_ms'] / steps_sum:.1f} % "
        f"| {100 * steps['middle_ms'] / steps_sum:.0f} % |",
    ]


def machine():
    model = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{os.cpu_count()} cores (`nproc`), {model}, {platform.machine()}, Linux {platform.release()}"


def graph_line(g, label):
    overlays = "; ".join(f"{k} skeleton: overlay {o['mb']:.1f} MB ({o['counts']}) built in {o['s']:.1f} s"
                         for k, o in g["overlays"].items())
    return (f"- {label}: {MAP} {g['tile'] or 'single'}, {g['nodes']:,} nodes, {g['edges']:,} edges, "
            f"{g['width_km']:.0f} x {g['height_km']:.0f} km, graph {g['graph_mb']:.0f} MB "
            f"(import {g['import_s']:.1f} s); {overlays}")


def update_readme(section_text, whole=True):
    """Writes the section into bench/README.md; without `whole` (no country-scale parts measured)
    only its part up to the end of (a) is replaced: the subsections after it, (b) and (c) stay."""
    readme = REPO / "bench/README.md"
    text = readme.read_text()
    start = text.find(SECTION + "\n")
    if start < 0:
        text = text.rstrip("\n") + "\n\n" + section_text
    else:
        end = text.find("\n## ", start + len(SECTION))
        if not whole:
            part_a = text.find("\n### (a)", start)
            after_a = text.find("\n### ", part_a + 1) if part_a >= 0 else -1
            if after_a >= 0 and (end < 0 or after_a < end):
                end = after_a
            # The graph line of (b) stays with its figures.
            old_b = next((l for l in text[start:end].splitlines() if l.startswith("- (b): ")), None)
            if old_b:
                section_text = section_text.replace("\n\n### (a)", f"\n{old_b}\n\n### (a)", 1)
            section_text = section_text.replace("\nMap data © OpenStreetMap contributors, available under the Open "
                                                "Database License (ODbL 1.0).\n", "")
        text = text[:start] + section_text + (text[end + 1:] if end >= 0 else "")
    readme.write_text(text)
    log(f"updated {readme}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--osm-dir", default=str(REPO.parent / "shared/data/osm"), help="folder of the extracts")
    ap.add_argument("--build-dir", default=str(REPO / "build/spine-bench"))
    ap.add_argument("--work-dir", help="graphs, overlays and results (default: BUILD_DIR/spine-measure)")
    ap.add_argument("--quality-trips", type=int, default=200)
    # A few trips end behind destination-only roads that no route search reaches (reported as errors).
    ap.add_argument("--timing-trips", type=int, default=60,
                    help="trips of (b) (0 with --long-trips 0: no country-scale graph, (a) alone)")
    ap.add_argument("--quality-tile", default=QUALITY_TILE, help="tiling of the graph of (a), ROWSxCOLS")
    ap.add_argument("--seed", type=int, default=20240611)
    ap.add_argument("--target-nodes", type=int, default=5000000, help="least node count of the country graph")
    ap.add_argument("--long-trips", type=int, default=20,
                    help="trips of 100 to 800 km compared with the direct route (0: none)")
    ap.add_argument("--timing-profile", default="ev", choices=PROFILES)
    ap.add_argument("--repeat", type=int, default=3, help="timed runs per trip; the fastest counts")
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2),
                    help="build and quality threads (timing runs on one thread)")
    ap.add_argument("--update-readme", action="store_true", help="write the section into bench/README.md")
    args = ap.parse_args()

    osm = Path(args.osm_dir) / MAP
    if not osm.exists():
        sys.exit(f"measure: {osm} not found (--osm-dir)")
    build_dir = Path(args.build_dir).resolve()
    work = Path(args.work_dir).resolve() if args.work_dir else build_dir / "spine-measure"
    work.mkdir(parents=True, exist_ok=True)
    tools = build(build_dir, args.jobs)

    # (a) Spine against direct on a 3x3 tiling, on the overlays of both skeleton rules.
    small = make_graph(tools, osm, work, f"quality-{args.quality_tile}", args.quality_tile, SKELETONS)
    q_lines, q_notes = [], []
    for skeleton, overlay in small["overlays"].items():
        log(f"quality: {args.quality_trips} trips x {len(PROFILES)} profiles, {skeleton} skeleton")
        quality_tsv = work / f"quality-{args.quality_tile}.{skeleton}.tsv"
        with open(work / f"quality-{args.quality_tile}.{skeleton}.stderr.log", "w") as err:
            run([tools["driver"], "quality", small["graph"], overlay["path"], "--trips", args.quality_trips,
                 "--seed", args.seed, "--min-km", 20, "--max-km", 80, "--jobs", args.jobs, "-o", quality_tsv],
                stderr=err)
        lines, notes = quality_table(read_tsv(quality_tsv), skeleton)
        q_lines += lines if not q_lines else lines[2:]
        q_notes += notes

    # (b) Time per route request on a country-scale tiling: wide enough for the longest trips, rows
    # added until the node count is reached.
    single = make_graph(tools, osm, work, "single", None, [])
    big, t_lines = None, []
    country = args.timing_trips > 0 or args.long_trips > 0
    step_km = single["width_km"] + TILE_GAP_DEG * 111.0 * math.cos(math.radians(53.5))
    cols = math.ceil(COUNTRY_WIDTH_KM / step_km)
    rows = max(1, math.ceil(args.target_nodes / (cols * single["nodes"])))
    default_skeleton = next(iter(SKELETONS))
    if country:
        big = make_graph(tools, osm, work, "country", f"{rows}x{cols}", [default_skeleton])
    if args.timing_trips > 0:
        log(f"timing: {args.timing_trips} trips, profile {args.timing_profile}")
        timing_tsv = work / "timing.tsv"
        with open(work / "timing.stderr.log", "w") as err:
            run([tools["driver"], "timing", big["graph"], big["overlays"][default_skeleton]["path"],
                 "--trips", args.timing_trips,
                 "--seed", args.seed, "--min-km", 100, "--max-km", 800, "--profile", args.timing_profile,
                 "--repeat", args.repeat, "-o", timing_tsv], stderr=err)
        t_lines = timing_table(read_tsv(timing_tsv), args.timing_profile)

    # (c) Spine against direct on the long trips of (b), fewer of them: each direct search takes seconds.
    long_lines, long_notes = [], []
    if args.long_trips > 0:
        log(f"long-trip quality: {args.long_trips} trips x {len(PROFILES)} profiles")
        long_tsv = work / "quality.long.tsv"
        with open(work / "quality.long.stderr.log", "w") as err:
            run([tools["driver"], "quality", big["graph"], big["overlays"][default_skeleton]["path"],
                 "--trips", args.long_trips, "--seed", args.seed, "--min-km", 100, "--max-km", 800,
                 "--jobs", args.jobs, "-o", long_tsv], stderr=err)
        long_lines, long_notes = quality_table(read_tsv(long_tsv), default_skeleton, choice=False)

    section = "\n".join([
        SECTION,
        "",
        "`bench/spine/measure.py` (one command; builds into `build/spine-bench/`, leaves graphs, overlays and",
        "per-trip results in `build/spine-bench/spine-measure/`). Trips join two routable nodes drawn from a",
        f"seeded generator (seed {args.seed}), their great-circle lengths spread evenly over the range.",
        "",
        f"Machine: {machine()}; build type RelWithDebInfo (-O2); other builds were running at the same time.",
        "",
        graph_line(small, "(a)"),
        *([graph_line(big, "(b)")] if big else []),
        "",
        "### (a) Spine route against direct route, trips of 20 to 80 km",
        "",
        f"Neubrandenburg alone is about {single['width_km']:.0f} x {single['height_km']:.0f} km, too small for",
        f"such trips: the map is tiled {args.quality_tile} (copies joined by motorway links). Both routes join the",
        "same two nodes; the direct one is the route search with 30000000 steps (the service gives it",
        "2000000; more were needed on the trips counted in the notes). Ratios are spine / direct;",
        "\"spine chosen\" is how often the service would keep the spine route (not strictly costlier than a",
        "direct route found within 2000000 steps). The spine route's extra cost over the direct one is split",
        "into the detour through the skeleton nodes the ends join (end legs), the detour through the first",
        "and last corridor hubs (hubs), and the corridors chosen against the best hub-to-hub route",
        "(corridors), summed over all trips. The cost is not recomputed after loop removal, so cost ratios",
        "include detours that the final path no longer has. The overlay is built twice: with the",
        "builder's default skeleton (every routable node; the ends need no legs) and with",
        "`--major-road-skeleton` (ends join the nearest major-road node first). The notes also count",
        "spine routes that turn against a turn restriction, by where the turn lies (loop-cut: where loop",
        "removal joined the path across a cut loop; hub, start-leg, end-leg: where two searches meet).",
        "\"spine cost below direct\": trips whose spine route reports a cost below the direct route's (by more",
        "than a relative 1e-9), although the direct route is the least-cost one; \"restricted turns\": routes",
        "with at least one turn against a turn restriction pair or triple (spine, and direct as a control).",
        "",
        *q_lines,
        "",
        *[f"- {n}" for n in q_notes],
        "",
    ] + ([
        "### (b) Time per route request, trips of 100 to 800 km",
        "",
        "`plan_route_extras_with_hints` from coordinates (snapping both ends, the spine route; no direct",
        f"search from 80 km on), profile {args.timing_profile}, overlay with the builder's default skeleton,",
        f"single thread, after one untimed route, fastest of {args.repeat} runs per trip. The spine route's",
        "share (of the request's time; the rest is snapping both ends and copying the result, within the",
        "timing noise) and its steps (joining the ends to the skeleton, macro search over clusters,",
        "stitching the corridors) are timed on separate runs of the same trips. Routes are much",
        "longer than the great-circle trip (column \"detour\": route length / great-circle length, median):",
        "neighbouring copies of the map meet at one motorway link between their outermost nodes, so a long",
        "route crosses every copy from edge to edge.",
        "",
        *t_lines,
        "",
    ] if t_lines else []) + ([
        "### (c) Spine route against direct route, trips of 100 to 800 km",
        "",
        "As (a), on the country-scale graph of (b) and fewer trips (each direct search takes seconds here).",
        "On these trips the service computes the spine route alone. Every search of the spine route is",
        "entered from the path before it, so the turns where they join are priced; the corridors' stored",
        "costs are not, which the corridor share includes.",
        "",
        *long_lines,
        "",
        *[f"- {n}" for n in long_notes],
        "",
    ] if long_lines else []) + [
        "Map data © OpenStreetMap contributors, available under the Open Database License (ODbL 1.0).",
        "",
    ])
    print(section)
    if args.update_readme:
        update_readme(section, whole=country)


if __name__ == "__main__":
    main()
