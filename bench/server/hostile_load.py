#!/usr/bin/python3
"""Valid clients while hostile ones run: resident memory and PlanRouteV2 latency of the server.

For each server binary given (e.g. the code before and after a change), alternating and repeated
--rounds times, starts velor-router-server on a graph, its spine overlay and charger file (the
example vehicle, a free local port) and runs two phases of --seconds each:

  quiet     8 valid clients (one process each, own channel) call PlanRouteV2 on seeded trips;
  hostile   the same 8 valid clients while 4 hostile raw HTTP/2 clients (one process each) loop:
            a frame announcing 4 GiB fed as far as the server takes it (at most --feed-mib per
            connection), 10,000 streams held open on one connection, calls of a 41-leg plan reset
            50 ms after sending, and requests whose frames carry compression flag 7.

Reported per binary and phase: valid calls answered, failed, median and 95th-percentile latency,
the server's peak resident memory (VmRSS, sampled every 20 ms) and its resident memory 5 s after
the hostile clients stopped.

  bench/server/hostile_load.py GRAPH OVERLAY CHARGERS --server before=BIN --server after=BIN
                               [--rounds 2] [--seconds 20] [--clients 8] [--feed-mib 512]
                               [--hostile prefix,streams,reset,flag]

Every process started here is ended by its id when the script ends, also on failure.
"""

import argparse
import math
import multiprocessing
import os
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "bench" / "server"))
sys.path.insert(0, str(REPO / "router-service" / "tests" / "e2e"))

import h2.exceptions  # noqa: E402
import hostile  # noqa: E402
import load  # noqa: E402

PLAN_PATH = "/velor_router.VelorEvRoutingService/PlanRouteV2"
HOSTILE_KINDS = ("prefix", "streams", "reset", "flag")


def plan_request(pb, trip, waypoints=0):
    """PlanRouteV2 from the trip's start to its end; with `waypoints`, the two ends alternate as
    via points first (a plan of waypoints + 1 legs)."""
    r = load.plan_request(pb, trip, True)
    for i in range(waypoints):
        w = r.waypoints.add()
        w.latitude, w.longitude = trip[1] if i % 2 == 0 else trip[0]
    return r


# ---- Valid clients (one process each) ------------------------------------------------------------

def valid_client(args):
    build_dir, addr, trips, seconds, start_at = args
    grpc, pb, pbg = load.stubs(Path(build_dir))
    channel = grpc.insecure_channel(addr)
    grpc.channel_ready_future(channel).result(timeout=30)
    stub = pbg.VelorEvRoutingServiceStub(channel)
    stub.PlanRouteV2(plan_request(pb, trips[0]), timeout=60)  # this worker's first plan
    while time.time() < start_at:
        time.sleep(0.01)
    times, failed = [], 0
    end = time.monotonic() + seconds
    i = 0
    while time.monotonic() < end:
        t = time.monotonic()
        try:
            stub.PlanRouteV2(plan_request(pb, trips[i % len(trips)]), timeout=120)
            times.append((time.monotonic() - t) * 1000.0)
        except grpc.RpcError as e:
            failed += 1
            load.log(f"valid call failed: {e.code()} {e.details()}")
        i += 1
    return times, failed


# ---- Hostile clients (one process each, until `until`) -------------------------------------------

def hostile_client(args):
    kind, port, message, long_message, feed_mib, until = args
    rounds = 0
    while time.time() < until:
        try:
            if kind == "prefix":
                hostile.huge_prefix(port, PLAN_PATH, 0xFFFFFFFF, feed_mib << 20, max(0.1, until - time.time()))
            elif kind == "streams":
                with hostile.RawConnection(port) as c:
                    hostile.hold_streams(c, PLAN_PATH, 10000)
                    held_until = min(until, time.time() + 2)
                    while not c.closed and time.time() < held_until:
                        c.pump(0.1)
            elif kind == "reset":
                hostile.send_and_reset(port, PLAN_PATH, long_message, calls=50, delay_s=0.05)
            elif kind == "flag":
                with hostile.RawConnection(port) as c:
                    stream = c.open_stream(PLAN_PATH, b"\x07" + len(message).to_bytes(4, "big") + message, True)
                    deadline = time.monotonic() + 2
                    while not c.streams[stream].over() and time.monotonic() < deadline and c.pump(0.05):
                        pass
        except (OSError, h2.exceptions.ProtocolError):
            time.sleep(0.05)  # the server ended the connection while the client still sent
        rounds += 1
    return kind, rounds


# ---- One server run ------------------------------------------------------------------------------

def run_server(binary, args, trips, pb):
    port = load.free_port()
    addr = f"127.0.0.1:{port}"
    cmd = [binary, "--listen", addr, "--spine-global-graph", args.graph, "--spine-overlay", args.overlay,
           "--charger-overlay", args.chargers, "--config-dir", str(REPO / "config"), "--vehicle-name", "zephrun_ev",
           "--compute-node", "http://127.0.0.1:1"]
    server = subprocess.Popen([str(c) for c in cmd], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              env=dict(os.environ, NO_COLOR="1"), text=True)
    try:
        for line in server.stdout:
            if "listening" in line:
                break
        else:
            raise SystemExit("hostile_load: the server ended before listening")
        threading.Thread(target=lambda: [None for _ in server.stdout], daemon=True).start()
        grpc, _, _ = load.stubs(Path(args.build_dir))
        grpc.channel_ready_future(grpc.insecure_channel(addr)).result(timeout=30)
        message = plan_request(pb, trips[0]).SerializeToString()
        long_message = plan_request(pb, trips[0], waypoints=20).SerializeToString()
        out = {}
        for phase in ("quiet", "hostile"):
            peak = hostile.PeakRss(server.pid)
            start_at = time.time() + 2.0
            until = start_at + args.seconds
            kinds = args.hostile.split(",")
            with multiprocessing.get_context("spawn").Pool(args.clients + len(kinds)) as pool, peak:
                valid = pool.map_async(valid_client, [(args.build_dir, addr, trips[i::args.clients], args.seconds,
                                                       start_at) for i in range(args.clients)], chunksize=1)
                bad = None
                if phase == "hostile":
                    bad = pool.map_async(hostile_client, [(k, port, message, long_message, args.feed_mib, until)
                                                          for k in kinds], chunksize=1)
                results = valid.get()
                hostile_rounds = dict(bad.get()) if bad else {}
            times = sorted(t for r in results for t in r[0])
            failed = sum(r[1] for r in results)
            time.sleep(5.0)
            out[phase] = {
                "ok": len(times), "failed": failed,
                "median": statistics.median(times) if times else float("nan"),
                "p95": times[max(0, math.ceil(0.95 * len(times)) - 1)] if times else float("nan"),
                "peak": peak.peak_mib, "after": hostile.rss_kib(server.pid) / 1024.0, "rounds": hostile_rounds,
            }
            load.log(f"{Path(binary).name} {phase}: {out[phase]}")
        return out
    finally:
        server.kill()
        server.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("graph")
    ap.add_argument("overlay")
    ap.add_argument("chargers")
    ap.add_argument("--server", action="append", required=True, help="LABEL=BINARY, repeatable")
    ap.add_argument("--build-dir", default=str(REPO / "build"), help="for the Python message modules")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--feed-mib", type=int, default=512)
    ap.add_argument("--hostile", default=",".join(HOSTILE_KINDS),
                    help="which hostile clients run, comma-separated (default: all four)")
    ap.add_argument("--trips", type=int, default=40)
    ap.add_argument("--min-km", type=float, default=5.0)
    ap.add_argument("--max-km", type=float, default=30.0)
    ap.add_argument("--seed", type=int, default=20240611)
    args = ap.parse_args()
    servers = [s.split("=", 1) for s in args.server]
    _, pb, _ = load.stubs(Path(args.build_dir))
    trips = load.draw_trips(args.graph, args.trips, args.min_km, args.max_km, args.seed)

    runs = {label: [] for label, _ in servers}
    loads = []
    for _ in range(args.rounds):
        for label, binary in servers:
            loads.append(os.getloadavg()[0])
            runs[label].append(run_server(binary, args, trips, pb))

    print(f"\nmap: {args.graph}; {len(trips)} trips of {args.min_km:.0f} to {args.max_km:.0f} km, seed {args.seed}; "
          f"{args.clients} valid clients, {args.seconds:.0f} s a phase, {args.rounds} alternating rounds; load average "
          f"{min(loads):.1f} to {max(loads):.1f}\n")
    print("| server | phase | valid ok | failed | median ms | p95 ms | peak RSS MB | RSS 5 s after MB |")
    print("|---|---|---|---|---|---|---|---|")
    for label, _ in servers:
        for phase in ("quiet", "hostile"):
            rows = [r[phase] for r in runs[label]]

            def span(key, fmt="{:.0f}"):
                values = [r[key] for r in rows]
                lo, hi = min(values), max(values)
                return fmt.format(lo) if lo == hi else f"{fmt.format(lo)} to {fmt.format(hi)}"
            print(f"| {label} | {phase} | {span('ok')} | {span('failed')} | {span('median', '{:.1f}')} "
                  f"| {span('p95', '{:.1f}')} | {span('peak')} | {span('after')} |")


if __name__ == "__main__":
    main()
