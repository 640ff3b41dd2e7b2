#!/usr/bin/python3
"""The running server under load: start-up, memory, request latency and throughput, navigation sessions.

Starts velor-router-server on a graph, its spine overlay and charger file (the example vehicle,
a free local port), then measures through gRPC with the Python client:

  - start-up time until the "listening" log line, and resident memory right after it;
  - PlanRoute and PlanRouteV2 latency with one client (median and 95th percentile over seeded trips
    between the graph's own node positions, read from the graph file's node table);
  - throughput with 1 and with --clients concurrent clients (one process each, same trips);
  - resident memory with --sessions open navigation sessions (StartNavigation streams on one route);
  - resident memory after --mixed requests (PlanRoute and PlanRouteV2 in turn over the trips) sent by
    --clients client processes: what the worker threads' search tables hold once every worker has
    routed many different trips. --mixed-only skips the other measurements.

  bench/server/load.py GRAPH OVERLAY CHARGERS [--build-dir build] [--trips 40] [--min-km 20]
                       [--max-km 120] [--clients 8] [--sessions 100] [--mixed 1000] [--mixed-only]
                       [--seed 20240611]

The server's process is ended (by its id) when the script ends, also on failure.
"""

import argparse
import math
import multiprocessing
import os
import random
import socket
import statistics
import struct
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def log(text):
    print(f"load: {text}", file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def memory_mb(pid):
    """VmRSS, RssAnon and VmHWM (peak resident) of the process, in MB."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("VmRSS", "RssAnon", "VmHWM"):
                out[key] = int(line.split()[1]) / 1024.0
    return out


def node_positions(graph_path, count, rng):
    """`count` node positions drawn from the graph file's node table (version 7 layout: 20-byte
    records after the 64-byte header, latitude and longitude as f32)."""
    with open(graph_path, "rb") as f:
        header = f.read(64)
        version, n = struct.unpack_from("<II", header, 4)
        record = {7: 20, 6: 16}.get(version, 12)
        out = []
        for _ in range(count):
            i = rng.randrange(n)
            f.seek(64 + i * record)
            out.append(struct.unpack("<ff", f.read(8)))
        return out


def haversine_km(a, b):
    p1, p2 = math.radians(a[0]), math.radians(b[0])
    dp, dl = p2 - p1, math.radians(b[1] - a[1])
    h = math.sin(dp / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(dl / 2) ** 2
    return 12742.0 * math.asin(math.sqrt(h))


def draw_trips(graph_path, n, lo, hi, seed):
    rng = random.Random(seed)
    pool = node_positions(graph_path, 20000, rng)
    trips = []
    while len(trips) < n:
        a, b = rng.choice(pool), rng.choice(pool)
        if lo <= haversine_km(a, b) <= hi:
            trips.append((a, b))
    return trips


def stubs(build_dir):
    sys.path.insert(0, str(build_dir / "router-service" / "python"))
    import grpc  # noqa: E402
    import velor_router_pb2 as pb  # noqa: E402
    import velor_router_pb2_grpc as pbg  # noqa: E402
    return grpc, pb, pbg


def plan_request(pb, trip, v2):
    (alat, alon), (blat, blon) = trip
    now = int(time.time() * 1000)
    if v2:
        r = pb.PlanRouteRequest()
        r.current_position.latitude, r.current_position.longitude = alat, alon
        r.destination.latitude, r.destination.longitude = blat, blon
        r.initial_soc_percent = 30.0
        return r
    r = pb.VelorEvRouteRequest()
    r.current_position.latitude, r.current_position.longitude = alat, alon
    r.current_position.fix_time_unix_ms = now
    r.vehicle_can_snapshot_unix_ms = now
    w = r.waypoints.add()
    w.latitude, w.longitude = blat, blon
    return r


def call(stub, pb, trip, v2):
    return stub.PlanRouteV2(plan_request(pb, trip, True)) if v2 else stub.PlanRoute(plan_request(pb, trip, False))


_client = {}


def connect_worker(args):
    """Makes this process's channel once, before any timing."""
    build_dir, addr = args
    if not _client:
        grpc, pb, pbg = stubs(Path(build_dir))
        channel = grpc.insecure_channel(addr)
        grpc.channel_ready_future(channel).result(timeout=30)
        _client.update(pb=pb, stub=pbg.VelorEvRoutingServiceStub(channel))
    time.sleep(0.2)  # so that every process of the pool takes one of these
    return os.getpid()


def worker(args):
    _, _, trips, v2 = args
    pb, stub = _client["pb"], _client["stub"]
    ok = 0
    for trip in trips:
        if call(stub, pb, trip, v2).success:
            ok += 1
    return ok


def mixed_worker(args):
    _, _, calls = args
    pb, stub = _client["pb"], _client["stub"]
    return sum(1 for trip, v2 in calls if call(stub, pb, trip, v2).success)


def mixed(build_dir, addr, trips, count, clients):
    """`count` requests, PlanRoute and PlanRouteV2 in turn over the trips, spread over `clients`
    client processes; returns (successes, seconds)."""
    calls = [(trips[k % len(trips)], k % 2 == 1) for k in range(count)]
    with multiprocessing.get_context("spawn").Pool(clients) as pool:
        pool.map(connect_worker, [(str(build_dir), addr)] * clients, chunksize=1)
        t0 = time.monotonic()
        ok = sum(pool.map(mixed_worker, [(str(build_dir), addr, calls[i::clients]) for i in range(clients)],
                          chunksize=1))
        return ok, time.monotonic() - t0


def throughput(build_dir, addr, trips, v2, clients):
    per = [trips[i::clients] for i in range(clients)]
    with multiprocessing.get_context("spawn").Pool(clients) as pool:
        pool.map(connect_worker, [(str(build_dir), addr)] * clients, chunksize=1)
        # One request per client first: every worker thread of the server has then sized its search
        # tables (a first request on a thread pays for them, as in a server that runs for hours
        # only once).
        pool.map(worker, [(str(build_dir), addr, trips[:1], v2)] * clients, chunksize=1)
        t0 = time.monotonic()
        ok = sum(pool.map(worker, [(str(build_dir), addr, p, v2) for p in per], chunksize=1))
        return ok / (time.monotonic() - t0), ok


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("graph")
    ap.add_argument("overlay")
    ap.add_argument("chargers")
    ap.add_argument("--build-dir", default=str(REPO / "build"))
    ap.add_argument("--trips", type=int, default=40)
    ap.add_argument("--min-km", type=float, default=20.0)
    ap.add_argument("--max-km", type=float, default=120.0)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--sessions", type=int, default=100)
    ap.add_argument("--mixed", type=int, default=1000)
    ap.add_argument("--mixed-only", action="store_true")
    ap.add_argument("--seed", type=int, default=20240611)
    args = ap.parse_args()
    build_dir = Path(args.build_dir)
    grpc, pb, pbg = stubs(build_dir)

    port = free_port()
    addr = f"127.0.0.1:{port}"
    cmd = [build_dir / "router-service" / "velor-router-server", "--listen", addr,
           "--spine-global-graph", args.graph, "--spine-overlay", args.overlay, "--charger-overlay", args.chargers,
           "--config-dir", REPO / "config", "--vehicle-name", "zephrun_ev", "--compute-node", "http://127.0.0.1:1"]
    env = dict(os.environ, NO_COLOR="1")
    t0 = time.monotonic()
    server = subprocess.Popen([str(c) for c in cmd], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                              text=True)
    try:
        for line in server.stdout:
            if "listening" in line:
                break
        else:
            raise SystemExit("load: the server ended before listening")
        startup_s = time.monotonic() - t0
        rss_start = rss_mb(server.pid)
        # Keep reading the server's log so it never blocks on a full pipe.
        import threading
        threading.Thread(target=lambda: [None for _ in server.stdout], daemon=True).start()
        log(f"listening after {startup_s:.2f} s, {rss_start:.0f} MB resident")

        trips = draw_trips(args.graph, args.trips, args.min_km, args.max_km, args.seed)
        if args.mixed_only:
            report_mixed(args, build_dir, addr, trips, server.pid, startup_s, rss_start)
            return
        stub = pbg.VelorEvRoutingServiceStub(grpc.insecure_channel(addr))
        call(stub, pb, trips[0], False)  # sizes the search tables of one worker
        rows = []
        for v2 in (False, True):
            name = "PlanRouteV2" if v2 else "PlanRoute"
            times, ok = [], 0
            for trip in trips:
                t = time.monotonic()
                r = call(stub, pb, trip, v2)
                times.append((time.monotonic() - t) * 1000.0)
                ok += bool(r.success)
            times.sort()
            p95 = times[max(0, math.ceil(0.95 * len(times)) - 1)]
            one, _ = throughput(build_dir, addr, trips, v2, 1)
            many, _ = throughput(build_dir, addr, trips, v2, args.clients)
            rows.append(f"| {name} | {ok}/{len(trips)} | {statistics.median(times):.1f} | {p95:.1f} "
                        f"| {one:.1f} | {many:.1f} | {many / one:.2f} |")
            log(rows[-1])

        # Navigation sessions: one planned route, many streams open at once.
        plan = stub.PlanRouteV2(plan_request(pb, trips[0], True))
        channel = grpc.insecure_channel(addr)
        nav = pbg.VelorEvRoutingServiceStub(channel)
        rss_before = rss_mb(server.pid)
        streams = []
        # Each StartNavigation replaces the running session; the stream of a replaced one ends.
        for _ in range(args.sessions):
            s = nav.StartNavigation(pb.StartNavigationRequest(initial_route=plan))
            next(s)
            streams.append(s)
        time.sleep(2.0)
        rss_sessions = rss_mb(server.pid)
        for s in streams:
            s.cancel()

        print(f"\nserver: {args.graph}; start-up to listening {startup_s:.2f} s; "
              f"resident memory after start-up {rss_start:.0f} MB\n")
        print(f"trips: {len(trips)} of {args.min_km:.0f} to {args.max_km:.0f} km great-circle, seed {args.seed}\n")
        print(f"| method | ok | median ms (1 client) | p95 ms | req/s, 1 client | req/s, {args.clients} clients "
              f"| ratio |")
        print("|---|---|---|---|---|---|---|")
        for row in rows:
            print(row)
        print(f"\n{args.sessions} StartNavigation calls in a row: resident memory {rss_before:.0f} MB before, "
              f"{rss_sessions:.0f} MB after")
        if args.mixed > 0:
            report_mixed(args, build_dir, addr, trips, server.pid, None, None)
    finally:
        server.kill()
        server.wait()


def report_mixed(args, build_dir, addr, trips, pid, startup_s, rss_start):
    if startup_s is not None:
        print(f"\nserver: {args.graph}; start-up to listening {startup_s:.2f} s; "
              f"resident memory after start-up {rss_start:.0f} MB")
    ok, seconds = mixed(build_dir, addr, trips, args.mixed, args.clients)
    m = memory_mb(pid)
    print(f"\n{args.mixed} requests (PlanRoute and PlanRouteV2 in turn, {len(trips)} trips of {args.min_km:.0f} to "
          f"{args.max_km:.0f} km) from {args.clients} clients: {ok} succeeded in {seconds:.1f} s; resident memory "
          f"{m['VmRSS']:.0f} MB (anonymous {m['RssAnon']:.0f} MB), peak {m['VmHWM']:.0f} MB")


if __name__ == "__main__":
    main()
