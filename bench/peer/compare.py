#!/usr/bin/python3
"""Route-search timing against a peer router (Routino) on real OpenStreetMap extracts.

One command does everything: installs Routino when it is missing (apt-get, as root), builds
osm-import and route-timing, imports each extract into a road graph and into a Routino database,
draws a seeded set of origin-destination pairs of main-network junctions, times our direct search
(route-timing) and Routino's route search on every pair, and prints a table: median and
95th-percentile time per query for both, their ratio, and how often the route lengths agree
within 5 %, followed by the pairs that do not agree. Then a second table of the quality of our
routes, checked against the OpenStreetMap file itself (not against our graph), and the pairs that fail:
  barrier   the route passes a node tagged barrier=* that blocks cars (see barrier_blocks), either as
            a node of the route (its two ends excepted) or as an OSM node our graph dropped between two
            consecutive route nodes;
  one-way   a hop between consecutive route nodes that no drivable way allows in that direction;
  U-turn    the route enters a node from a node and leaves back to it although the node has two or
            more exits in our graph (counted by route-timing; a dead end does not count).
The first two work on OSM node ids (route-timing time prints each route as OSM node ids, route-timing
roads dumps the drivable ways, their one-way directions and their barrier nodes from the extract), so
they hold whatever our graph makes of a node, for example one graph node per side of a barrier.

Both sides are timed without file loading and without snapping the ends, fastest of --repeat runs:
  ours     steady clock around the search call, inside one running process (route-timing);
  Routino  the sum of the route-search steps it reports with --loggable --logtime (start route,
           finish route, middle route, combined route), one process per query.
Route lengths: ours is the sum of the route's edge lengths; Routino's is measured along its route
points (see routino_query for why not its own total).

Both search for the shortest route by distance: Routino's highway and property preferences are
made neutral (every road class it shares with our importer at 100 %, properties at 50 %), so its
score is the length, as in our car shortest-distance profile.

  bench/peer/compare.py [OSM_DIR] [--pairs 200] [--seed 20240611] [--repeat 3] [--build-dir DIR] [--jobs N]
                        [--import-option=OPTION ...] [--map NAME ...]

Map data (c) OpenStreetMap contributors, ODbL 1.0.
"""

import argparse
import csv
import math
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]

# Extract file name -> country code for osm-import (the cost profiles key tolls by it).
MAPS = [
    ("neubrandenburg.osm.pbf", "DE"),
    ("andorra-2021-06-22.osm.pbf", "AD"),
    ("liechtenstein-2013-08-03.osm.pbf", "LI"),
    ("tiny-monaco-center-2016.osm.pbf", "MC"),
    ("tiny-vaduz-2013.osm.pbf", "LI"),
]

AGREE_FRACTION = 0.05

# Road classes our importer keeps (living_street is residential to Routino), all equally preferred;
# the rest are closed. Properties at 50 % weigh nothing either way.
ROUTINO_SHORTEST_BY_DISTANCE = (
    [f"--highway-{h}=100" for h in
     ("motorway", "trunk", "primary", "secondary", "tertiary", "unclassified", "residential", "service")]
    + [f"--highway-{h}=0" for h in ("track", "cycleway", "path", "steps", "ferry")]
    + [f"--property-{p}=50" for p in ("paved", "multilane", "bridge", "tunnel", "footroute", "bicycleroute")]
)
# Barrier values a car passes (all others block it: bollard, block, jersey_barrier, cycle_barrier,
# motorcycle_barrier, chain, kissing_gate, stile, turnstile, full-height_turnstile, bus_trap,
# sump_buster, log, post and every value not listed here).
PASSABLE_BARRIERS = {
    "gate", "lift_gate", "swing_gate", "sliding_gate", "hampshire_gate", "bump_gate", "toll_booth",
    "border_control", "cattle_grid", "entrance", "height_restrictor", "sally_port", "arch", "kerb", "no"}
# A barrier node's own access values: the most specific key with a known value decides. Private,
# permit and residents count as closed here, unlike on roads, where they only cost more.
BARRIER_ACCESS_KEYS = ("motorcar", "motor_vehicle", "vehicle", "access")
OPEN_ACCESS = {"yes", "designated", "official", "public", "destination", "local", "delivery", "customers",
               "permissive", "discouraged"}
CLOSED_ACCESS = {"no", "agricultural", "forestry", "emergency", "military", "psv", "bus", "taxi", "hov",
                 "use_sidepath", "dismount", "private", "permit", "residents"}

ROUTINO_SEARCH_STEPS = re.compile(
    r"^\[\s*(\d+):(\d+\.\d+)\] Found (Start|Finish|Middle|Combined) Route")
ROUTINO_CHECKED = re.compile(r"(?:Super-)?Nodes checked = (\d+)")
ROUTINO_WAYPOINT = re.compile(r"^Waypoint (\d) is .* = (\d+\.\d+) km")


def log(text):
    print(f"compare: {text}", file=sys.stderr, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def ensure_routino():
    if shutil.which("routino-router") and shutil.which("planetsplitter"):
        return
    if os.geteuid() != 0:
        sys.exit("compare: Routino is missing; run as root to install it, or: apt-get install -y routino")
    log("installing routino (benchmark-only dependency)")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    if subprocess.run(["apt-get", "install", "-y", "-qq", "routino"], env=env).returncode != 0:
        run(["apt-get", "update", "-qq"], env=env)
        run(["apt-get", "install", "-y", "-qq", "routino"], env=env)


def build(build_dir, jobs):
    log(f"building osm-import and route-timing in {build_dir}")
    run(["cmake", "-S", str(REPO), "-B", str(build_dir), "-G", "Ninja", "-DVELOR_BUILD_BENCHMARKS=ON",
         "-DVELOR_BUILD_TESTS=OFF"], stdout=subprocess.DEVNULL)
    cmd = ["ninja", "-C", str(build_dir), "osm-import", "route-timing"]
    if jobs:
        cmd[1:1] = [f"-j{jobs}"]
    run(cmd, stdout=subprocess.DEVNULL)
    return (build_dir / "tools/osm-import/osm-import", build_dir / "bench/peer/route-timing")


def percentile(values, q):
    """Nearest-rank percentile (q in 0..100) of a non-empty list."""
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * q // 100))  # ceil
    return ordered[int(rank) - 1]


def read_pairs(path):
    pairs = []
    for line in path.read_text().splitlines():
        if line and not line.startswith("#"):
            pairs.append(tuple(line.split()))
    return pairs


def read_ours(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def barrier_blocks(value, access):
    """Whether a barrier node blocks cars: access maps BARRIER_ACCESS_KEYS to the node's values (None
    where missing); a value list ("yes;destination") counts by its first known value."""
    for key in BARRIER_ACCESS_KEYS:
        for part in (access.get(key) or "").split(";"):
            part = part.strip()
            if part in OPEN_ACCESS:
                return False
            if part in CLOSED_ACCESS:
                return True
    return value not in PASSABLE_BARRIERS


class Roads:
    """The drivable ways of an extract and the car-blocking barriers on them (route-timing roads)."""

    def __init__(self, path):
        self.ways = []          # (directions, [node ids]); directions: both, forward, backward, none
        self.node_ways = {}     # node id -> [(way index, position in the way)]
        self.blocking = {}      # node id -> barrier value, for barriers that block cars
        self._hops = {}
        for line in Path(path).read_text().splitlines():
            cols = line.split("\t")
            if cols[0] == "way":
                nodes = [int(n) for n in cols[3].split(",")]
                for pos, n in enumerate(nodes):
                    self.node_ways.setdefault(n, []).append((len(self.ways), pos))
                self.ways.append((cols[2], nodes))
            elif cols[0] == "barrier":
                value = cols[2]
                access = {k: (None if v == "-" else v) for k, v in zip(BARRIER_ACCESS_KEYS, cols[3:7])}
                if barrier_blocks(value, access):
                    self.blocking[int(cols[1])] = value

    def hop(self, a, b):
        """The hop between consecutive route nodes a -> b as drawn in the extract: None when no way has
        both nodes, else (whether the way allows a -> b, the blocking barriers strictly between them).
        Our graph keeps the ends of ways and every node of two ways, so a hop runs along one way; of
        the stretches from a to b, the one allowed in this direction, the shortest, without barriers
        if there is a choice."""
        key = (a, b)
        if key in self._hops:
            return self._hops[key]
        at_b = {}
        for w, j in self.node_ways.get(b, ()):
            at_b.setdefault(w, []).append(j)
        best = None
        for w, i in self.node_ways.get(a, ()):
            directions, nodes = self.ways[w]
            for j in at_b.get(w, ()):
                if i == j:
                    continue
                allowed = {"both": True, "forward": j > i, "backward": j < i}.get(directions, False)
                lo, hi = min(i, j), max(i, j)
                barriers = [n for n in nodes[lo + 1:hi] if n in self.blocking]
                if j < i:
                    barriers.reverse()
                candidate = (not allowed, hi - lo, bool(barriers), barriers)
                if best is None or candidate[:3] < best[:3]:
                    best = candidate
        result = None if best is None else (not best[0], best[3])
        self._hops[key] = result
        return result

    def check_route(self, path):
        """Blocking barriers passed (OSM node ids, in route order), hops against a one-way and hops
        no way explains, for a route given as OSM node ids."""
        barriers, against, unknown = [], [], []
        for k, (a, b) in enumerate(zip(path, path[1:])):
            if k > 0 and a in self.blocking and a not in (path[0], path[-1], path[k - 1]):
                barriers.append(a)
            if a == b:  # two graph nodes of one OSM node (the sides of a barrier)
                continue
            h = self.hop(a, b)
            if h is None:
                unknown.append((a, b))
                continue
            if not h[0]:
                against.append((a, b))
            barriers.extend(h[1])
        return barriers, against, unknown


def haversine_m(lat1, lon1, lat2, lon2):
    """Great-circle distance in metres (Earth radius 6371000 m), as our importer measures edges."""
    p1, p2 = math.radians(lat1), math.radians(lat2)
    a = (math.sin((p2 - p1) / 2) ** 2
         + math.cos(p1) * math.cos(p2) * math.sin(math.radians(lon2 - lon1) / 2) ** 2)
    return 12742000.0 * math.asin(math.sqrt(a))


def routino_query(db_dir, prefix, pair, work_dir, repeat):
    """One Routino query: a dict with the search time (µs), the route length (m), Routino's own total
    (m), the nodes and super-nodes its search checked, and the larger snap distance of the two ends (km);
    time and lengths are None when Routino finds no route.

    Routino stores each segment's length truncated to whole metres, which makes its own total
    about 0.5 m short per segment (3 to 5 % on winding mountain roads): the length compared is
    measured along the route's points instead, the same way our importer measures edges.
    """
    lat1, lon1, lat2, lon2 = pair
    cmd = ["routino-router", f"--dir={db_dir}", f"--prefix={prefix}", "--transport=motorcar", "--shortest",
           f"--lat1={lat1}", f"--lon1={lon1}", f"--lat2={lat2}", f"--lon2={lon2}",
           "--loggable", "--logtime", "--output-text-all", *ROUTINO_SHORTEST_BY_DISTANCE]
    best_us = None
    for _ in range(repeat):
        out = subprocess.run(cmd, cwd=work_dir, capture_output=True, text=True)
        search_us = 0.0
        checked = 0
        snaps = {}
        for line in out.stdout.splitlines():
            if m := ROUTINO_SEARCH_STEPS.match(line):
                search_us += (int(m.group(1)) * 60 + float(m.group(2))) * 1e6
                if c := ROUTINO_CHECKED.search(line):
                    checked += int(c.group(1))
            elif m := ROUTINO_WAYPOINT.match(line):
                snaps[int(m.group(1))] = float(m.group(2))
        best_us = search_us if best_us is None else min(best_us, search_us)
    text = Path(work_dir) / "shortest-all.txt"
    result = {"routino_us": None, "routino_m": None, "routino_own_m": None, "routino_checked": checked,
              "routino_snap_km": max(snaps.values(), default=None)}
    if out.returncode != 0 or "Routed OK" not in out.stdout or not text.exists():
        return result
    # Columns: latitude, longitude, node, type, segment distance (km), ...
    points, own_km = [], 0.0
    for line in text.read_text().splitlines():
        if not line.startswith("#"):
            cols = line.split("\t")
            points.append((float(cols[0]), float(cols[1])))
            own_km += float(cols[4])
    text.unlink()
    result.update(routino_us=best_us, routino_own_m=own_km * 1000.0,
                  routino_m=sum(haversine_m(*a, *b) for a, b in zip(points, points[1:])))
    return result


def compare_map(pbf, country, tools, work, pairs_count, seed, repeat, import_options):
    osm_import, route_timing = tools
    name = pbf.name.removesuffix(".osm.pbf")
    graph = work / f"{name}.graph"
    db = work / "routino"
    db.mkdir(exist_ok=True)

    log(f"{name}: importing")
    run([str(osm_import), str(pbf), "--country", country, "--output", str(graph), "--quiet"])
    run(["planetsplitter", f"--dir={db}", f"--prefix={name}", "--loggable", str(pbf)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    roads_file = work / f"{name}.roads"
    run([str(route_timing), "roads", str(pbf), "-o", str(roads_file)])
    roads = Roads(roads_file)

    # The pairs come from the default import, so every import option set is timed on the same
    # pairs (junctions stay graph nodes under every simplification). A small map may have fewer
    # distinct pairs far enough apart: then the ones drawn are used.
    pairs_file = work / f"{name}.pairs"
    drawn = subprocess.run([str(route_timing), "pairs", str(graph), "--count", str(pairs_count), "--seed", str(seed),
                            "-o", str(pairs_file)])
    pairs = read_pairs(pairs_file) if pairs_file.exists() else []
    if drawn.returncode != 0:
        log(f"{name}: {len(pairs)} of {pairs_count} pairs drawn")
    if not pairs:
        return name, [], roads
    if import_options:
        graph = work / f"{name}.options.graph"
        log(f"{name}: importing with {' '.join(import_options)}")
        run([str(osm_import), str(pbf), "--country", country, "--output", str(graph), "--quiet", *import_options])

    log(f"{name}: timing our search on {len(pairs)} pairs")
    ours_file = work / f"{name}.ours.tsv"
    run([str(route_timing), "time", str(graph), str(pairs_file), "--repeat", str(repeat), "-o", str(ours_file)])
    ours = read_ours(ours_file)

    log(f"{name}: timing Routino on {len(pairs)} pairs")
    rows = []
    with tempfile.TemporaryDirectory(dir=work) as scratch:
        for i, pair in enumerate(pairs):
            o = ours[i]
            ok = o["status"] == "ok"
            path = [int(n) for n in o["osm_path"].split(",")] if ok else []
            barriers, against, unknown = roads.check_route(path) if ok else ([], [], [])
            rows.append({
                "pair": i, "lat1": pair[0], "lon1": pair[1], "lat2": pair[2], "lon2": pair[3],
                "ours_status": o["status"],
                "ours_us": float(o["time_us"]) if o["status"] == "ok" else None,
                "ours_m": float(o["length_m"]) if o["status"] == "ok" else None,
                "ours_steps": int(o["steps"]) if o["status"] == "ok" else None,
                "barrier_nodes": ",".join(map(str, barriers)),
                "oneway_hops": ",".join(f"{a}>{b}" for a, b in against),
                "unknown_hops": ",".join(f"{a}>{b}" for a, b in unknown),
                "uturns": int(o["uturns"]) if ok else None,
                "uturn_nodes": o["uturn_nodes"] if ok and o["uturn_nodes"] != "-" else "",
                **routino_query(db, name, pair, scratch, repeat),
            })
    with open(work / f"{name}.compare.tsv", "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(rows[0]), delimiter="\t")
        w.writeheader()
        w.writerows(rows)
    return name, rows, roads


def summarise(name, rows):
    ours = [r["ours_us"] for r in rows if r["ours_us"] is not None]
    theirs = [r["routino_us"] for r in rows if r["routino_us"] is not None]
    both = [r for r in rows if r["ours_m"] is not None and r["routino_m"] is not None]
    agree = [r for r in both if abs(r["ours_m"] - r["routino_m"]) <= AGREE_FRACTION * r["routino_m"]]
    s = {"map": name, "pairs": len(rows), "ours_ok": len(ours), "routino_ok": len(theirs),
         "both": len(both), "agree": len(agree)}
    if ours and theirs:
        s.update(ours_med=statistics.median(ours), ours_p95=percentile(ours, 95),
                 routino_med=statistics.median(theirs), routino_p95=percentile(theirs, 95))
        s["ratio_med"] = s["routino_med"] / s["ours_med"]
        s["ratio_p95"] = s["routino_p95"] / s["ours_p95"]
    routed = [r for r in rows if r["ours_status"] == "ok"]
    s.update(routed=len(routed),
             barrier=sum(1 for r in routed if r["barrier_nodes"]),
             oneway=sum(1 for r in routed if r["oneway_hops"]),
             uturn=sum(1 for r in routed if r["uturns"]),
             uturns=sum(r["uturns"] for r in routed),
             unknown=sum(len(r["unknown_hops"].split(",")) for r in routed if r["unknown_hops"]))
    if both:
        s["rel_diffs"] = sorted(((r["ours_m"] - r["routino_m"]) / r["routino_m"], r["pair"]) for r in both)
    return s


def ms(us):
    return f"{us / 1000.0:.3f}"


def print_markdown_table(head, lines):
    widths = [max(len(row[i]) for row in [head] + lines) for i in range(len(head))]
    fmt = lambda row: "| " + " | ".join(c.ljust(w) for c, w in zip(row, widths)) + " |"
    print(fmt(head))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in lines:
        print(fmt(row))


def print_table(summaries):
    head = ("map", "pairs", "routed ours/Routino", "ours med ms", "ours p95 ms", "Routino med ms",
            "Routino p95 ms", "ratio med", "ratio p95", "lengths within 5 %")
    lines = []
    for s in summaries:
        if "ours_med" not in s:
            lines.append((s["map"], str(s["pairs"]), f"{s['ours_ok']}/{s['routino_ok']}") + ("-",) * 7)
            continue
        lines.append((s["map"], str(s["pairs"]), f"{s['ours_ok']}/{s['routino_ok']}",
                      ms(s["ours_med"]), ms(s["ours_p95"]), ms(s["routino_med"]), ms(s["routino_p95"]),
                      f"{s['ratio_med']:.1f}x", f"{s['ratio_p95']:.1f}x",
                      f"{s['agree']}/{s['both']} ({100.0 * s['agree'] / max(s['both'], 1):.1f} %)"))
    print_markdown_table(head, lines)


def print_quality_table(summaries):
    head = ("map", "our routes", "through a car-blocking barrier", "against a one-way",
            "with a mid-road U-turn (U-turns)", "hops on no way")
    lines = [(s["map"], str(s["routed"]), str(s["barrier"]), str(s["oneway"]), f"{s['uturn']} ({s['uturns']})",
              str(s["unknown"])) for s in summaries]
    print_markdown_table(head, lines)


def short_list(items, most=8):
    items = items.split(",")
    more = f" (+{len(items) - most} more)" if len(items) > most else ""
    return ", ".join(items[:most]) + more


def print_quality_failures(summaries, rows_by_map, roads_by_map):
    for s in summaries:
        rows = rows_by_map[s["map"]]
        blocking = roads_by_map[s["map"]].blocking
        failing = [r for r in rows if r["barrier_nodes"] or r["oneway_hops"] or r["uturns"] or r["unknown_hops"]]
        print(f"{s['map']}: {len(failing)} of {s['routed']} routes fail a check" + (":" if failing else ""))
        for r in failing:
            if r["barrier_nodes"]:
                nodes = ",".join(f"{n} ({blocking[int(n)]})" for n in r["barrier_nodes"].split(","))
                print(f"  pair {r['pair']}: barrier at {short_list(nodes)}")
            if r["oneway_hops"]:
                print(f"  pair {r['pair']}: one-way against {short_list(r['oneway_hops'].replace('>', ' -> '))}")
            if r["uturns"]:
                print(f"  pair {r['pair']}: U-turn at {short_list(r['uturn_nodes'])}")
            if r["unknown_hops"]:
                print(f"  pair {r['pair']}: hop on no way {short_list(r['unknown_hops'].replace('>', ' -> '))}")


def print_disagreements(summaries, rows_by_map):
    for s in summaries:
        rows = rows_by_map[s["map"]]
        diffs = s.get("rel_diffs", [])
        longer = sum(1 for d in diffs if d[0] > AGREE_FRACTION)
        shorter = sum(1 for d in diffs if d[0] < -AGREE_FRACTION)
        mean_abs = statistics.mean(abs(d[0]) for d in diffs) * 100.0 if diffs else 0.0
        own = [r for r in rows if r["ours_m"] is not None and r["routino_own_m"]]
        own_agree = sum(1 for r in own
                        if abs(r["ours_m"] - r["routino_own_m"]) <= AGREE_FRACTION * r["routino_own_m"])
        print(f"{s['map']}: mean |length difference| {mean_abs:.2f} %; outside 5 %: {longer} ours longer, "
              f"{shorter} ours shorter; against Routino's own (whole-metre) totals {own_agree}/{len(own)} agree")
        ours_ok = [r for r in rows if r["ours_steps"] is not None]
        checked = [r["routino_checked"] for r in rows if r["routino_us"] is not None]
        if ours_ok and checked:
            steps = [r["ours_steps"] for r in ours_ok]
            ns_per_step = 1000.0 * sum(r["ours_us"] for r in ours_ok) / max(sum(steps), 1)
            print(f"  search effort per query (median): ours {statistics.median(steps):.0f} queue entries "
                  f"({ns_per_step:.0f} ns per entry on average), Routino {statistics.median(checked):.0f} "
                  f"nodes and super-nodes checked")
        failed = [r["pair"] for r in rows if r["routino_us"] is None]
        if failed:
            print(f"  Routino found no route for pairs {failed}")
        failed = [r["pair"] for r in rows if r["ours_us"] is None]
        if failed:
            print(f"  we found no route for pairs {failed}")
        out = [d for d in diffs if abs(d[0]) > AGREE_FRACTION]
        for rel, i in sorted(out, key=lambda d: -abs(d[0]))[:8]:
            r = rows[i]
            print(f"  pair {i}: ours {r['ours_m']:.0f} m, Routino {r['routino_m']:.0f} m ({100.0 * rel:+.1f} %), "
                  f"Routino snapped {1000.0 * (r['routino_snap_km'] or 0.0):.0f} m off; "
                  f"{r['lat1']},{r['lon1']} -> {r['lat2']},{r['lon2']}")


def machine():
    model = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{os.cpu_count()} cores, {model}, {platform.machine()}, Linux {platform.release()}"



def folders(args, maps, work_name, tool):
    """The extracts', build and work folders of the command line (the work folder made, by default
    work_name in the build folder); ends the program when an extract is missing."""
    osm_dir = Path(args.osm_dir).resolve()
    build_dir = Path(args.build_dir).resolve()
    work = Path(args.work_dir).resolve() if args.work_dir else build_dir / work_name
    work.mkdir(parents=True, exist_ok=True)
    missing = [m for m, _ in maps if not (osm_dir / m).exists()]
    if missing:
        sys.exit(f"{tool}: {', '.join(missing)} not found in {osm_dir}")
    return osm_dir, build_dir, work

def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("osm_dir", nargs="?", default=str(REPO / "../shared/data/osm"),
                    help="folder holding the extracts (default: ../shared/data/osm next to the repository)")
    ap.add_argument("--pairs", type=int, default=200, help="origin-destination pairs per map")
    ap.add_argument("--seed", type=int, default=20240611, help="seed of the pair draw")
    ap.add_argument("--repeat", type=int, default=3,
                    help="runs per query on each side; the fastest counts (damps noise from other load)")
    ap.add_argument("--build-dir", default=str(REPO / "build/peer-bench"), help="CMake build folder")
    ap.add_argument("--work-dir", help="where graphs, Routino databases and per-pair results go "
                                       "(default: <build-dir>/peer-compare)")
    ap.add_argument("--jobs", type=int, help="ninja jobs (default: ninja's own)")
    ap.add_argument("--import-option", action="append", default=[], metavar="OPTION",
                    help="an osm-import option for the graph we time, e.g. --import-option=--no-keep-turns "
                         "(repeatable; the pairs are still drawn from the default import)")
    ap.add_argument("--map", action="append", default=[], metavar="NAME",
                    help="only this extract, e.g. --map andorra (repeatable; default: every bundled extract)")
    args = ap.parse_args()
    if args.pairs < 1 or args.repeat < 1:
        ap.error("--pairs and --repeat must be at least 1")
    maps = [(m, c) for m, c in MAPS if not args.map or any(m.startswith(name) for name in args.map)]
    if not maps:
        ap.error(f"--map matches none of {', '.join(m for m, _ in MAPS)}")

    osm_dir, build_dir, work = folders(args, maps, "peer-compare", "compare")

    ensure_routino()
    tools = build(build_dir, args.jobs)
    summaries, rows_by_map, roads_by_map = [], {}, {}
    for pbf, country in maps:
        name, rows, roads = compare_map(osm_dir / pbf, country, tools, work, args.pairs, args.seed, args.repeat,
                                        args.import_option)
        rows_by_map[name] = rows
        roads_by_map[name] = roads
        summaries.append(summarise(name, rows))

    probe = subprocess.run(["routino-router", "--version"], capture_output=True, text=True)
    version = (probe.stdout + probe.stderr).strip().split(" <")[0]
    print(f"\nRoute search, car shortest distance, {args.pairs} seeded pairs per map (seed {args.seed}), "
          f"fastest of {args.repeat} runs per query; "
          f"our graph imported with {' '.join(args.import_option) if args.import_option else 'default options'}; "
          f"{version}; {machine()}\n")
    print_table(summaries)
    print()
    print_disagreements(summaries, rows_by_map)
    print("\nOur routes checked against the extracts (ways, one-way directions, barriers):\n")
    print_quality_table(summaries)
    print()
    print_quality_failures(summaries, rows_by_map, roads_by_map)
    print(f"\nper-pair results: {work}/*.compare.tsv")


if __name__ == "__main__":
    main()
