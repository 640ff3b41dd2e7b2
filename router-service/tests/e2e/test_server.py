#!/usr/bin/python3
"""End-to-end tests of the velor-router-server executable.

The real binary runs on the sample map (imported once with osm-import and spine-overlay-build, its
synthetic chargers and the zephrun_ev vehicle) and is driven over gRPC by grpcio clients; a Python
fake compute node streams its GPS and vehicle telemetry. Start-up failures are checked from the
exit status, standard error and the log lines.

Run by CTest (test e2e_server) with the paths of the build:
    /usr/bin/python3 test_server.py --server BIN --osm-import BIN --overlay-build BIN --map PBF
        --config-dir DIR --modules DIR --workdir DIR [unittest options]

VELOR_E2E_QUICK=1 leaves out the one test that needs a real 30 s off-route spell.
"""

import argparse
import importlib
import json
import os
import queue
import re
import socket
import sys
import threading
import time
import unittest

import grpc

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import fake_compute_node as fcn  # noqa: E402
import geo  # noqa: E402
import harness  # noqa: E402
import hostile  # noqa: E402

# Filled by main(): paths from the build, the generated message modules and the imported map.
PATHS = argparse.Namespace()
pb = pbg = nav_pb2 = nav_pb2_grpc = None
SAMPLE = None

RUGGELL = (47.2380, 9.5270)
SCHAAN = (47.1650, 9.5100)
VADUZ = (47.1410, 9.5209)
BALZERS = (47.0667, 9.5025)
FAR_FROM_ROADS = (46.0, 8.0)  # more than 5 km from every road of the map

SPINE_REQUIRED = "Error: --spine-global-graph and --spine-overlay are required\n"
CHARGER_MISSING = (" WARN velor_router_server: charger overlay path set but file missing; "
                   "continuing without charger stops path=")


def now_ms():
    return int(time.time() * 1000)


def varint(n):
    """The protobuf base-128 encoding of a non-negative integer."""
    out = bytearray()
    while True:
        low, n = n & 0x7F, n >> 7
        out.append(low | (0x80 if n else 0))
        if not n:
            return bytes(out)


# ---- Requests -------------------------------------------------------------------------------------

def route_request(fix_ms, can_ms=None, waypoints=(BALZERS,), start=RUGGELL, position=True):
    r = pb.VelorEvRouteRequest()
    if position:
        r.current_position.latitude, r.current_position.longitude = start
        r.current_position.fix_time_unix_ms = fix_ms
    for lat, lon in waypoints:
        w = r.waypoints.add()
        w.latitude, w.longitude = lat, lon
    if can_ms is not None:
        r.vehicle_can_snapshot_unix_ms = can_ms
    return r


def plan_request(start=RUGGELL, destination=BALZERS, soc=0.0, fix_ms=None, label="Balzers"):
    r = pb.PlanRouteRequest()
    r.current_position.latitude, r.current_position.longitude = start
    if fix_ms is not None:
        r.current_position.fix_time_unix_ms = fix_ms
    r.destination.latitude, r.destination.longitude = destination
    r.destination.label = label
    r.initial_soc_percent = soc
    return r


# ---- Navigation streams ---------------------------------------------------------------------------

class StreamEnd:
    def __init__(self, code, details):
        self.code = code
        self.details = details

    def __repr__(self):
        return f"StreamEnd({self.code}, {self.details!r})"


class NavStream:
    """A StartNavigation call whose updates a thread collects; close() cancels the call."""

    def __init__(self, stub, request):
        self.call = stub.StartNavigation(request)
        self.items = queue.Queue()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            for update in self.call:
                self.items.put((time.monotonic(), update))
            self.items.put((time.monotonic(), StreamEnd(self.call.code(), self.call.details())))
        except grpc.RpcError as e:
            self.items.put((time.monotonic(), StreamEnd(e.code(), e.details())))

    def next(self, timeout=5.0):
        """The next item: (arrival time, NavigationUpdate or StreamEnd)."""
        try:
            return self.items.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no navigation update within {timeout} s") from None

    def update(self, timeout=5.0):
        _, item = self.next(timeout)
        if isinstance(item, StreamEnd):
            raise AssertionError(f"navigation stream ended: {item}")
        return item

    def wait_for(self, predicate, timeout=10.0, seen=None):
        """The first update that satisfies `predicate`, with its arrival time; the updates before it
        go to `seen` when given."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError("no matching navigation update in time")
            at, item = self.next(remaining)
            if isinstance(item, StreamEnd):
                raise AssertionError(f"navigation stream ended: {item}")
            if predicate(item):
                return at, item
            if seen is not None:
                seen.append(item)

    def end(self, timeout=10.0):
        """The end of the stream, skipping the updates still queued."""
        deadline = time.monotonic() + timeout
        while True:
            _, item = self.next(max(0.0, deadline - time.monotonic()))
            if isinstance(item, StreamEnd):
                return item

    def close(self):
        self.call.cancel()
        self.thread.join(timeout=5)


# ---- Start-up ---------------------------------------------------------------------------------------

class StartupFailures(unittest.TestCase):
    """Reports and exit statuses of start-ups that do not get to serving."""

    def run_server(self, args, env=None):
        return harness.run_once(PATHS.server, args, env=env, cwd=PATHS.workdir)

    def test_help(self):
        for flag in ("-h", "--help"):
            with self.subTest(flag=flag):
                status, out, err = self.run_server([flag])
                self.assertEqual(status, 0)
                self.assertTrue(out.startswith("Usage: velor-router-server [OPTIONS]\n"), out)
                for option in ("--listen", "--spine-global-graph", "--spine-overlay", "--charger-overlay",
                               "--vehicle-name", "--compute-node", "VELOR_ROUTER_LISTEN"):
                    self.assertIn(option, out)
                self.assertEqual(err, "")

    def test_usage_errors(self):
        cases = [
            (["--version"], None),
            (["--distance-only", "--distance-only"], None),
            (["--gps-max-age-ms", "-5"], None),
            (["--gps-max-age-ms"], None),
            (["--charger-overlay="], None),
            (["positional"], None),
            ([], {"VELOR_ROUTER_GPS_MAX_AGE_MS": "soon"}),
            ([], {"VELOR_ROUTER_CHARGER_OVERLAY": ""}),
        ]
        for args, env in cases:
            with self.subTest(args=args, env=env):
                status, out, err = self.run_server(SAMPLE.spine_args() + args, env)
                self.assertEqual(status, 2)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith("error: "), err)
                self.assertIn("\nUsage: velor-router-server [OPTIONS]\n", err)

    def test_spine_files_are_required(self):
        cases = [
            [],
            ["--spine-global-graph", SAMPLE.graph],
            ["--spine-overlay", SAMPLE.overlay],
            ["--distance-only", "--vehicle-yaml", "/nonexistent/vehicle.yaml"],  # the vehicle file is not read
        ]
        for args in cases:
            with self.subTest(args=args):
                status, out, err = self.run_server(args)
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                self.assertEqual(err, SPINE_REQUIRED)
        # The environment stands in for the options.
        status, _, err = self.run_server(["--listen", "localhost:1"],
                                         {"VELOR_ROUTER_SPINE_GLOBAL_GRAPH": SAMPLE.graph,
                                          "VELOR_ROUTER_SPINE_OVERLAY": SAMPLE.overlay,
                                          "VELOR_ROUTER_COMPUTE_NODE": "http://127.0.0.1:1"})
        self.assertEqual((status, err), (1, "Error: invalid socket address syntax\n"))

    def test_vehicle_file_errors(self):
        bad = os.path.join(PATHS.workdir, "bad-vehicle.yaml")
        with open(bad, "w") as f:
            f.write("battery_capacity_kwh: lots\n")
        cases = [
            (["--vehicle-yaml", bad],
             f"Error: parse vehicle YAML {bad}\n\nCaused by:\n"
             "    battery_capacity_kwh: invalid type: string \"lots\", expected f32 at line 1 column 23\n"),
            (["--config-dir", PATHS.config_dir, "--vehicle-name", "no_such_car"],
             f"Error: read vehicle YAML {PATHS.config_dir}/vehicles/no_such_car.yaml\n\nCaused by:\n"
             "    No such file or directory (os error 2)\n"),
            # The YAML file wins; the named file is not looked at.
            (["--vehicle-yaml", bad, "--config-dir", PATHS.config_dir, "--vehicle-name", "zephrun_ev"],
             f"Error: parse vehicle YAML {bad}\n\nCaused by:\n"
             "    battery_capacity_kwh: invalid type: string \"lots\", expected f32 at line 1 column 23\n"),
        ]
        for args, report in cases:
            for spine in (SAMPLE.spine_args(), []):  # the vehicle error comes before the spine check
                with self.subTest(args=args, spine=bool(spine)):
                    status, out, err = self.run_server(spine + args)
                    self.assertEqual(status, 1)
                    self.assertEqual(out, "")
                    self.assertEqual(err, report)

    def test_missing_graph_file(self):
        status, out, err = self.run_server(["--spine-global-graph", "/nonexistent/g.graph",
                                            "--spine-overlay", SAMPLE.overlay])
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("Error: open global graph /nonexistent/g.graph\n\nCaused by:\n"), err)

    def test_host_name_listen_address_fails_after_loading(self):
        # The missing charger file only warns; the host name is refused after the map was loaded
        # and the telemetry subscription started, before anything listens.
        missing = "/nonexistent/chargers.json"
        status, out, err = self.run_server(SAMPLE.spine_args() + [
            "--charger-overlay", missing, "--listen", "localhost:50052", "--compute-node", "http://127.0.0.1:1",
            "--config-dir", PATHS.config_dir, "--vehicle-name", "zephrun_ev"])
        self.assertEqual(status, 1)
        self.assertEqual(err, "Error: invalid socket address syntax\n")
        ours = [e for e in harness.event_lines(out)
                if " velor_router_server: " in e or " velor_router::spine: " in e]
        self.assertEqual(ours, [
            CHARGER_MISSING + missing,
            " INFO velor_router::spine: No charger overlay file specified; charge stop planning disabled",
            " INFO velor_router_server: telemetry subscriber started compute_node=http://127.0.0.1:1",
        ])
        self.assertTrue(all(harness.LOG_LINE.match(line) for line in out.splitlines()), out)

    def test_log_filter_from_the_environment(self):
        args = ["--charger-overlay", "/nonexistent/chargers.json", "--listen", "localhost:1",
                "--compute-node", "http://127.0.0.1:1"] + SAMPLE.spine_args()
        _, out, _ = self.run_server(args, {"SPDLOG_LEVEL": "warn"})
        events = harness.event_lines(out)
        self.assertIn(CHARGER_MISSING + "/nonexistent/chargers.json", events)
        self.assertFalse([e for e in events if e.startswith(" INFO")], out)
        # Colours unless NO_COLOR is set to something.
        _, coloured, _ = self.run_server(args, {"NO_COLOR": ""})
        self.assertIn("\x1b[", coloured)

    def test_busy_port(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            status, out, err = self.run_server(SAMPLE.spine_args() + [
                "--listen", f"127.0.0.1:{port}", "--compute-node", "http://127.0.0.1:1"])
        self.assertEqual(status, 1)
        self.assertIn(f" INFO velor_router_server: velor-router-server listening addr=127.0.0.1:{port}",
                      harness.event_lines(out))
        self.assertTrue(err.startswith("Error: transport error\n\nCaused by:\n"), err)
        self.assertIn("Address already in use", err)


# ---- Serving ----------------------------------------------------------------------------------------

class ServingTestCase(unittest.TestCase):
    """One server per class, ended by its pid in the class clean-up, also when a test or the start fails."""

    server_args = []
    with_compute_node = False

    @classmethod
    def setUpClass(cls):
        cls.fake = None
        compute_node = f"http://127.0.0.1:{harness.free_port()}"  # nothing listens there
        if cls.with_compute_node:
            cls.fake = fcn.FakeComputeNode(nav_pb2, nav_pb2_grpc)
            cls.fake.start()
            cls.addClassCleanup(cls.fake.stop)
            compute_node = cls.fake.url()
        cls.compute_node = compute_node
        cls.server, cls.channel, cls.port = harness.start_serving(
            PATHS.server, SAMPLE.spine_args() + cls.server_args + ["--compute-node", compute_node],
            cwd=PATHS.workdir)
        cls.addClassCleanup(cls.server.stop)
        cls.addClassCleanup(cls.channel.close)
        cls.stub = pbg.VelorEvRoutingServiceStub(cls.channel)

    def assertServing(self):
        self.assertTrue(self.server.running(), self.server.stderr_text())


class ServingOnSampleMap(ServingTestCase):
    server_args = []  # set in setUpClass (paths)
    with_compute_node = True

    @classmethod
    def setUpClass(cls):
        cls.server_args = ["--charger-overlay", SAMPLE.chargers, "--config-dir", PATHS.config_dir,
                           "--vehicle-name", "zephrun_ev"]
        super().setUpClass()
        # Both telemetry streams are open before the tests feed them.
        for stream in (fcn.GPS, fcn.TELEMETRY):
            assert cls.fake.wait_for_open(stream), f"the server never opened the {stream} stream"
        cls.route = cls.stub.PlanRouteV2(plan_request(soc=80.0), timeout=30)
        assert cls.route.success, cls.route.message
        cls.points = [(p.latitude, p.longitude) for p in cls.route.route_polyline]
        cls.along = geo.cumulative_m(cls.points)

    def tearDown(self):
        self.assertServing()

    # -- feeding the fake compute node --

    def feed(self, lat=None, lon=None, soc=None, odometer_km=None):
        """Sends a GPS fix and/or vehicle telemetry on the open streams."""
        if lat is not None:
            self.assertGreaterEqual(self.fake.send(fcn.GPS, fcn.gps_update(nav_pb2, lat, lon)), 1)
        if soc is not None:
            self.assertGreaterEqual(
                self.fake.send(fcn.TELEMETRY, fcn.telemetry_update(nav_pb2, soc, odometer_km)), 1)

    def start_nav(self, route=None):
        stream = NavStream(self.stub, pb.StartNavigationRequest(initial_route=route or self.route))
        self.addCleanup(stream.close)
        return stream

    def remaining_at(self, along_m):
        return max(self.route.total_distance_m - along_m, 0.0)

    # -- PlanRoute --

    def test_plan_route_prechecks(self):
        gps = "precheck: VelorRoutePrecheckGpsMissingOrStale"
        can = "precheck: VelorRoutePrecheckCanStaleOrMissing"
        t = now_ms()
        cases = [
            ("fresh", route_request(t, t), None),
            ("GPS fix 30 s ahead", route_request(t + 30000, t), None),
            ("CAN 30 s ahead", route_request(t, t + 30000), None),
            ("GPS fix 90 s ahead", route_request(t + 90000, t), (2, gps)),
            ("GPS fix older than 120 s", route_request(t - 130000, t), (2, gps)),
            ("no fix time", route_request(0, t), (2, gps)),
            ("no position", route_request(t, t, position=False), (2, gps)),
            ("no CAN time", route_request(t), (1, can)),
            ("CAN time 0", route_request(t, 0), (1, can)),
            ("CAN older than 300 s", route_request(t, t - 310000), (1, can)),
            ("CAN 90 s ahead", route_request(t, t + 90000), (1, can)),
            ("both stale: GPS named", route_request(t - 130000, t - 310000), (2, gps)),
            ("stale and no waypoints", route_request(t - 130000, t, waypoints=()), (2, gps)),
        ]
        for name, request, failure in cases:
            with self.subTest(name):
                r = self.stub.PlanRoute(request, timeout=30)
                if failure is None:
                    self.assertTrue(r.success, r.message)
                    self.assertEqual(r.message, "ok")
                    self.assertEqual(r.precheck_failure, pb.VelorRoutePrecheckNone)
                    self.assertEqual(r.route_mode, pb.ROUTE_MODE_PLANNED)
                    self.assertGreater(r.distance_m, 15000)
                    self.assertGreater(r.energy_wh, 0)
                    self.assertGreater(r.route_cost, 0)
                    self.assertGreater(len(r.osm_node_ids), 10)
                else:
                    self.assertEqual((r.success, r.precheck_failure, r.message), (False,) + failure)
                    self.assertEqual(r.route_mode, pb.ROUTE_MODE_UNSPECIFIED)
                    self.assertEqual((r.distance_m, r.route_cost, r.energy_wh), (0.0, 0.0, 0.0))
                    self.assertEqual(list(r.osm_node_ids), [])

    def test_plan_route_goes_to_the_first_waypoint_only(self):
        t = now_ms()
        one = self.stub.PlanRoute(route_request(t, t, waypoints=(VADUZ,)), timeout=30)
        three = self.stub.PlanRoute(route_request(t, t, waypoints=(VADUZ, BALZERS, SCHAAN)), timeout=30)
        self.assertTrue(one.success, one.message)
        self.assertEqual(three.distance_m, one.distance_m)
        self.assertEqual(list(three.osm_node_ids), list(one.osm_node_ids))

    def test_plan_route_without_waypoints(self):
        t = now_ms()
        with self.assertRaises(grpc.RpcError) as caught:
            self.stub.PlanRoute(route_request(t, t, waypoints=()), timeout=30)
        self.assertEqual(caught.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)
        self.assertEqual(caught.exception.details(), "waypoints must contain at least one destination")

    def test_plan_route_from_far_off_the_map(self):
        t = now_ms()
        r = self.stub.PlanRoute(route_request(t, t, start=FAR_FROM_ROADS), timeout=30)
        self.assertFalse(r.success)
        self.assertEqual(r.message, "spine-first: no routable global-graph node within 5000 m of start")
        self.assertEqual((r.precheck_failure, r.route_mode, r.distance_m), (0, 0, 0.0))

    # -- PlanRouteV2 --

    def test_plan_route_v2(self):
        r = self.route
        self.assertEqual((r.success, r.message, r.route_mode), (True, "ok", pb.ROUTE_MODE_PLANNED))
        self.assertEqual(list(r.charge_stops), [])
        self.assertEqual(len(r.legs), 1)
        self.assertEqual(r.legs[0].departure_soc_percent, 80.0)
        self.assertEqual(r.arrival_soc_percent, r.legs[-1].arrival_soc_percent)
        self.assertLess(r.arrival_soc_percent, 80.0)
        self.assertAlmostEqual(r.total_distance_m, sum(l.distance_m for l in r.legs), delta=1e-6)
        self.assertGreater(r.total_distance_m, 15000)
        self.assertGreater(r.total_time_s, 0)
        self.assertGreater(r.total_energy_wh, 0)
        # One OSM id per polyline point, one speed per hop; the ends lie near the request's.
        self.assertEqual(len(r.osm_node_ids), len(r.route_polyline))
        self.assertEqual(len(r.segment_max_speed_kmh), len(r.route_polyline) - 1)
        self.assertLess(geo.haversine_m(*RUGGELL, *self.points[0]), 500)
        self.assertLess(geo.haversine_m(*BALZERS, *self.points[-1]), 500)
        self.assertGreater(len(r.soc_profile), 1)
        self.assertEqual([m.id for m in r.maneuvers], list(range(1, len(r.maneuvers) + 1)))
        self.assertEqual(r.maneuvers[-1].kind, pb.MANEUVER_ARRIVE)

    def test_plan_route_v2_makes_no_freshness_check(self):
        r = self.stub.PlanRouteV2(plan_request(soc=80.0, fix_ms=now_ms() - 86400000), timeout=30)
        self.assertTrue(r.success, r.message)
        self.assertEqual(list(r.osm_node_ids), list(self.route.osm_node_ids))

    def test_plan_route_v2_with_a_charge_stop(self):
        with open(SAMPLE.chargers) as f:
            chargers = {c["id"]: c for c in json.load(f)}
        r = self.stub.PlanRouteV2(plan_request(soc=12.0), timeout=30)
        self.assertTrue(r.success, r.message)
        self.assertEqual(list(r.warnings), [])
        self.assertEqual(len(r.charge_stops), 1)
        stop = r.charge_stops[0]
        self.assertIn(stop.station_id, chargers)
        charger = chargers[stop.station_id]
        self.assertEqual((stop.latitude, stop.longitude), (charger["lat"], charger["lon"]))
        self.assertFalse(stop.is_user_requested)
        self.assertTrue(stop.station_label)
        self.assertTrue(stop.station_plug_display)
        self.assertEqual(stop.station_plug_power_kw, 150.0)  # the car's limit
        self.assertGreater(stop.charge_time_s, 0)
        self.assertGreater(stop.charge_energy_kwh, 0)
        self.assertLess(stop.arrival_soc_percent, 12.0)
        self.assertAlmostEqual(stop.departure_soc_percent, 80.0, places=4)  # the car's charge target
        # Two legs meet at the stop; the charging time is part of the total.
        self.assertEqual(len(r.legs), 2)
        self.assertEqual(r.legs[0].departure_soc_percent, 12.0)
        self.assertEqual(r.legs[0].arrival_soc_percent, stop.arrival_soc_percent)
        self.assertEqual(r.legs[1].departure_soc_percent, stop.departure_soc_percent)
        self.assertEqual(r.arrival_soc_percent, r.legs[1].arrival_soc_percent)
        self.assertAlmostEqual(r.total_time_s, r.legs[0].time_s + r.legs[1].time_s + stop.charge_time_s, delta=1e-6)
        self.assertAlmostEqual(stop.distance_along_m, r.legs[0].distance_m, delta=100)
        self.assertGreater(r.arrival_soc_percent, 6.5)  # above the 5 kWh reserve of 77 kWh

    def test_plan_route_v2_takes_the_state_of_charge_from_telemetry(self):
        # Without initial_soc_percent the planner starts from the compute node's last value. A
        # session showing that value tells that the server has it.
        nav = self.start_nav()
        self.feed(soc=55.0)
        nav.wait_for(lambda u: u.current_soc_percent == 55.0)
        r = self.stub.PlanRouteV2(plan_request(), timeout=30)
        self.assertTrue(r.success, r.message)
        self.assertEqual(r.legs[0].departure_soc_percent, 55.0)

    # -- UpdateWaypoints, StopNavigation, StartNavigation refusals, unknown methods --

    def test_update_waypoints_is_unimplemented(self):
        request = pb.UpdateWaypointsRequest()
        request.destination.latitude, request.destination.longitude = VADUZ
        with self.assertRaises(grpc.RpcError) as caught:
            self.stub.UpdateWaypoints(request, timeout=10)
        self.assertEqual(caught.exception.code(), grpc.StatusCode.UNIMPLEMENTED)
        self.assertEqual(caught.exception.details(),
                         "UpdateWaypoints will be wired once Phase 3 nav session is complete")

    def test_stop_navigation_without_a_session(self):
        self.stub.StopNavigation(pb.StopNavigationRequest(), timeout=10)
        self.stub.StopNavigation(pb.StopNavigationRequest(), timeout=10)

    def test_start_navigation_without_a_route(self):
        running = self.start_nav()
        running.update()
        stream = NavStream(self.stub, pb.StartNavigationRequest())
        self.addCleanup(stream.close)
        end = stream.end()
        self.assertEqual((end.code, end.details), (grpc.StatusCode.INVALID_ARGUMENT, "initial_route required"))
        # The running session is left alone.
        running.update()
        running.update()

    def test_unknown_method(self):
        for path in ("/velor_router.VelorEvRoutingService/planroute",
                     "/velor_router.VelorEvRoutingService/PlanRoute/",
                     "/velor_router.OtherService/PlanRoute"):
            with self.subTest(path=path):
                call = self.channel.unary_unary(path)
                with self.assertRaises(grpc.RpcError) as caught:
                    call(b"", timeout=10)
                self.assertEqual(caught.exception.code(), grpc.StatusCode.UNIMPLEMENTED)

    # -- Raw HTTP/2: the answers as they are on the wire --

    def test_raw_unknown_method_answer(self):
        for path in ("/velor_router.VelorEvRoutingService/NoSuchMethod", "/other.Service/X"):
            with self.subTest(path=path):
                answer = harness.h2_post(self.port, path, harness.grpc_frame(b""))
                self.assertTrue(answer.ended, answer.reset)
                self.assertEqual(answer.headers.get(":status"), "200")
                self.assertEqual(answer.grpc_status(), "12")
                self.assertIn(answer.grpc_message(), (None, ""))
                self.assertEqual(answer.body, b"")

    def test_raw_message_size_limit(self):
        limit = 4194304
        path = "/velor_router.VelorEvRoutingService/StopNavigation"
        # One byte over: refused by length, whatever the bytes are.
        over = harness.h2_post(self.port, path, harness.grpc_frame(b"\0" * (limit + 1)), timeout=10)
        self.assertEqual(over.grpc_status(), "11")
        self.assertEqual(over.grpc_message(),
                         "Error, message length too large: found 4194305 bytes, the limit is: 4194304 bytes")
        # At the limit: a StopNavigationRequest padded with one length-delimited unknown field.
        tag = varint(1000 << 3 | 2)
        size = limit - len(tag)
        while len(tag) + len(varint(size)) + size > limit:
            size -= 1
        message = tag + varint(size) + b"\0" * size
        self.assertEqual(len(message), limit)
        pb.StopNavigationRequest().ParseFromString(message)  # decodes, as the server must
        at = harness.h2_post(self.port, path, harness.grpc_frame(message), timeout=10)
        self.assertTrue(at.ended, at.reset)
        self.assertEqual((at.grpc_status(), at.grpc_message()), ("0", None))
        self.assertEqual(at.body, harness.grpc_frame(b""))  # the empty answer message

    # -- Navigation sessions --

    def test_navigation_follows_the_vehicle(self):
        r = self.route
        dep, arr = r.legs[0].departure_soc_percent, r.arrival_soc_percent
        odometer0 = 1234.5
        mark = self.server.mark()
        self.feed(*self.points[0], soc=dep, odometer_km=odometer0)
        nav = self.start_nav()

        first = nav.update()
        self.assertEqual(first.status, pb.NAV_STATUS_ON_ROUTE)
        self.assertEqual(first.remaining_distance_m, r.total_distance_m)
        self.assertEqual(first.remaining_time_s, r.total_time_s)
        self.assertEqual(first.remaining_energy_wh, r.total_energy_wh)
        self.assertEqual(first.current_soc_percent, dep)
        self.assertEqual(first.predicted_arrival_soc_percent, arr)
        self.assertTrue(first.next_instruction)
        self.assertEqual(first.next_maneuver_id, 1)
        self.assertEqual(first.upcoming_maneuvers[0].id, 1)
        self.assertLessEqual(len(first.upcoming_maneuvers), 10)
        self.assertFalse(first.HasField("updated_route"))
        self.assertEqual(list(first.charge_stops), [])
        self.server.wait_for_log(
            re.escape(f" INFO velor_router::nav_session: Navigation session started, {len(r.legs)} legs, "
                      f"{r.total_distance_m:.0f} m total, arrival SOC {arr:.1f}%"), after=mark)

        profile = [(s.distance_m, s.soc_percent) for s in r.soc_profile]
        self.assertEqual(len(r.legs), 1)

        def plan_soc(plan_m):
            for (d0, s0), (d1, s1) in zip(profile, profile[1:]):
                if d0 <= plan_m <= d1:
                    return s0 if d1 == d0 else s0 + (s1 - s0) * (plan_m - d0) / (d1 - d0)
            return profile[0][1] if plan_m < profile[0][0] else profile[-1][1]

        def check_progress(u, soc):
            fraction = u.remaining_distance_m / r.total_distance_m
            # The plan's time and charge still ahead, where the plan's distances put the vehicle.
            plan_m = (r.total_distance_m - u.remaining_distance_m) * r.total_distance_m / self.along[-1]
            self.assertAlmostEqual(u.remaining_time_s, r.legs[0].time_s * (1 - plan_m / r.legs[0].distance_m),
                                   delta=1e-6)
            self.assertAlmostEqual(u.remaining_energy_wh, r.total_energy_wh * fraction, delta=1e-6)
            # The plan's drop still ahead, scaled by the vehicle's drop against the plan's so far once
            # both are 2 points or more (the battery estimated from them).
            ahead = plan_soc(plan_m) - arr
            if dep - soc >= 2.0 and dep - plan_soc(plan_m) >= 2.0:
                ahead *= (dep - soc) / (dep - plan_soc(plan_m))
            predicted = soc - ahead
            self.assertAlmostEqual(u.predicted_arrival_soc_percent, predicted, delta=1e-6)
            status = pb.NAV_STATUS_SOC_DEVIATION if abs(predicted - arr) > 5.0 else pb.NAV_STATUS_ON_ROUTE
            self.assertEqual(u.status, status)
            self.assertLessEqual(len(u.upcoming_maneuvers), 10)
            if u.upcoming_maneuvers:
                self.assertEqual(u.upcoming_maneuvers[0].id, u.next_maneuver_id)
            return u

        # Drive: GPS fixes on the route, the odometer and the state of charge moving with them.
        last_id = first.next_maneuver_id
        n = len(self.points)
        for i in (n // 4, n // 2, 3 * n // 4):
            lat, lon = self.points[i]
            off, along = geo.project(self.points, lat, lon)
            self.assertLess(off, 1.0)
            soc = dep - (dep - arr) * along / r.total_distance_m
            self.feed(lat, lon, soc=soc, odometer_km=odometer0 + along / 1000.0)
            _, u = nav.wait_for(lambda u: abs(u.remaining_distance_m - self.remaining_at(along)) < 0.01
                                and u.current_soc_percent == soc)
            check_progress(u, soc)
            self.assertEqual(u.status, pb.NAV_STATUS_ON_ROUTE)
            self.assertGreaterEqual(u.next_maneuver_id, last_id)
            last_id = u.next_maneuver_id

        # The odometer alone moves the vehicle on by 30 m (dead reckoning between fixes).
        odometer = odometer0 + along / 1000.0 + 0.030
        self.feed(soc=soc, odometer_km=odometer)
        _, u = nav.wait_for(lambda u: abs(u.remaining_distance_m - self.remaining_at(along + 30.0)) < 0.01)
        check_progress(u, soc)

        # A state of charge far below the plan's course: the update says so.
        low = soc - 15.0
        self.feed(soc=low, odometer_km=odometer)
        _, u = nav.wait_for(lambda u: u.current_soc_percent == low)
        check_progress(u, low)
        self.assertEqual(u.status, pb.NAV_STATUS_SOC_DEVIATION)

        # At the destination the session goes on. Without usable odometer data the distance along
        # is the projection alone.
        self.feed(*self.points[-1], soc=low)
        _, end_along = geo.project(self.points, *self.points[-1])
        _, u = nav.wait_for(lambda u: abs(u.remaining_distance_m - self.remaining_at(end_along)) < 0.01)
        check_progress(u, low)
        nav.update(timeout=3)

    def test_newer_session_ends_the_older_stream(self):
        self.feed(*self.points[0], soc=80.0)
        older = self.start_nav()
        older.update()
        mark = self.server.mark()
        newer = self.start_nav()
        first = newer.update()
        self.assertEqual(first.remaining_distance_m, self.route.total_distance_m)  # its initial update
        end = older.end()
        self.assertEqual(end.code, grpc.StatusCode.OK)
        self.server.wait_for_log(r"^ INFO velor_router::nav_session: Navigation session cancelled$", after=mark)
        newer.update()

        # StopNavigation ends the newer one the same way.
        self.stub.StopNavigation(pb.StopNavigationRequest(), timeout=10)
        self.assertEqual(newer.end().code, grpc.StatusCode.OK)

    def test_client_going_away_ends_the_session(self):
        nav = self.start_nav()
        nav.update()
        mark = self.server.mark()
        nav.close()
        self.server.wait_for_log(r"^ INFO velor_router::nav_session: Navigation stream closed by client$",
                                 after=mark, timeout=5)

    @unittest.skipIf(os.environ.get("VELOR_E2E_QUICK"), "VELOR_E2E_QUICK: no 30 s off-route spell")
    def test_off_route_spell_sends_the_rerouting_notice(self):
        far = (47.20, 9.62)
        off, along = geo.project(self.points, *far)
        self.assertGreater(off, 2000)
        self.feed(*self.points[0], soc=80.0)
        nav = self.start_nav()
        nav.update()
        mark = self.server.mark()
        self.feed(*far, soc=80.0)
        # The spell begins with the first update off the route (a progress update).
        began, u = nav.wait_for(lambda u: abs(u.remaining_distance_m - self.remaining_at(along)) < 0.01)
        self.assertNotEqual(u.status, pb.NAV_STATUS_REROUTING)
        between = []
        at, notice = nav.wait_for(lambda u: u.status == pb.NAV_STATUS_REROUTING, timeout=40, seen=between)
        self.assertGreater(at - began, 29.5)
        self.assertTrue(between)
        self.assertTrue(all(u.status != pb.NAV_STATUS_REROUTING for u in between))
        self.assertEqual(notice.next_instruction, "Re-routing...")
        self.assertEqual((notice.remaining_time_s, notice.remaining_energy_wh, notice.distance_to_next_maneuver_m),
                         (0.0, 0.0, 0.0))
        self.assertAlmostEqual(notice.remaining_distance_m, self.remaining_at(along), delta=0.01)
        self.assertEqual(notice.predicted_arrival_soc_percent, self.route.arrival_soc_percent)
        self.assertEqual(notice.current_soc_percent, 80.0)
        self.assertLessEqual(len(notice.upcoming_maneuvers), 10)
        _, m = self.server.wait_for_log(
            r"^ INFO velor_router::nav_session: Deviation detected: (\d+) m off-route for (\d+)s, "
            r"triggering re-route$", after=mark)
        self.assertAlmostEqual(int(m.group(1)), off, delta=1.0)
        self.assertIn(int(m.group(2)), (30, 31, 32, 33))  # 30 s and the next tick, on a busy machine
        # The notice ends the spell: the next update is a progress update again.
        self.assertNotEqual(nav.update().status, pb.NAV_STATUS_REROUTING)

    # -- The compute node --

    def test_compute_node_goes_away_and_comes_back(self):
        url = self.fake.url()
        gps_calls = self.fake.calls(fcn.GPS)
        telemetry_calls = self.fake.calls(fcn.TELEMETRY)
        self.feed(*self.points[0], soc=80.0)
        nav = self.start_nav()
        nav.update()
        mark = self.server.mark()
        self.fake.stop()
        try:
            self.server.wait_for_log(r"^ WARN velor_router::telemetry_sub: GPS stream ended, reconnecting…$",
                                     after=mark)
            self.server.wait_for_log(
                r"^ WARN velor_router::telemetry_sub: Vehicle telemetry stream ended, reconnecting…$", after=mark)
            # Still serving: plans, and the session goes on ticking.
            t = now_ms()
            self.assertTrue(self.stub.PlanRoute(route_request(t, t), timeout=30).success)
            nav.update()
            nav.update()
        finally:
            # Back on the same port, now starting each stream with a fix halfway and a new charge.
            i = len(self.points) // 2
            self.fake.set_script(fcn.GPS, [fcn.gps_update(nav_pb2, *self.points[i])])
            self.fake.set_script(fcn.TELEMETRY, [fcn.telemetry_update(nav_pb2, 61.5)])
            self.addCleanup(self.fake.set_script, fcn.GPS, [])
            self.addCleanup(self.fake.set_script, fcn.TELEMETRY, [])
            self.fake.start(int(url.rsplit(":", 1)[1]))
        self.server.wait_for_log(rf"^ INFO velor_router::telemetry_sub: GPS stream connected to {re.escape(url)}$",
                                 after=mark, timeout=20)
        self.server.wait_for_log(
            rf"^ INFO velor_router::telemetry_sub: Vehicle telemetry stream connected to {re.escape(url)}$",
            after=mark, timeout=20)
        _, along = geo.project(self.points, *self.points[i])
        nav.wait_for(lambda u: abs(u.remaining_distance_m - self.remaining_at(along)) < 0.01
                     and u.current_soc_percent == 61.5)
        self.assertGreater(self.fake.calls(fcn.GPS), gps_calls)
        self.assertGreater(self.fake.calls(fcn.TELEMETRY), telemetry_calls)
        for stream in (fcn.GPS, fcn.TELEMETRY):
            self.assertEqual({r.rate_hz for r in self.fake.requests(stream)}, {1.0})


class HostileClients(ServingTestCase):
    """Raw HTTP/2 clients that misbehave on purpose, one server for all of them. Each test bounds
    the server's resident memory (VmRSS) while its client runs and after it has gone, and then
    gets a valid answer.

    Bounds, from the server's limits (server.hpp): gRPC's memory quota is 128 MiB, so a message
    that never ends grows the server by at most QUOTA_MIB + SLACK_MIB; one connection holds at
    most 100 streams, which stay within SETTLE_MIB; freed memory goes back to the system within
    2 s, so within SETTLE_S the server is back within SETTLE_MIB of where it was before the client
    came."""

    QUOTA_MIB = 128
    SLACK_MIB = 40     # what gRPC allocates outside its quota (calls, threads) and heap overhead
    SETTLE_MIB = 24
    SETTLE_S = 10.0

    @classmethod
    def setUpClass(cls):
        cls.server_args = ["--charger-overlay", SAMPLE.chargers, "--config-dir", PATHS.config_dir,
                           "--vehicle-name", "zephrun_ev"]
        super().setUpClass()
        cls.valid = plan_request(soc=12.0)
        # A plan through 60 waypoints: Ruggell and Balzers alternate, each a little further east, so
        # that no leg repeats another (a plan reuses the route searches it repeats): about a second
        # of planning.
        cls.long_plan = plan_request(soc=12.0)
        for i in range(60):
            w = cls.long_plan.waypoints.add()
            lat, lon = (BALZERS, RUGGELL)[i % 2]
            w.latitude, w.longitude = lat, lon + 0.0006 * (i // 2)
        for _ in range(3):  # the workers' first plans size their tables
            cls.stub.PlanRouteV2(cls.valid, timeout=30)

    def tearDown(self):
        self.assertServing()

    def rss_mib(self):
        return hostile.rss_kib(self.server.pid) / 1024.0

    def timed_valid_plan(self):
        t = time.monotonic()
        r = self.stub.PlanRouteV2(self.valid, timeout=60)
        elapsed = time.monotonic() - t
        self.assertTrue(r.success, r.message)
        return elapsed

    def assertSettlesAndServes(self, before_mib):
        # A sanitizer build keeps freed memory in its quarantine: there only the answer is checked.
        if not hostile.sanitizer_allocator(self.server.pid):
            after = hostile.settled_rss_mib(self.server.pid, before_mib + self.SETTLE_MIB, self.SETTLE_S)
            self.assertLessEqual(after, before_mib + self.SETTLE_MIB)
        self.timed_valid_plan()

    def test_huge_length_prefix(self):
        # A frame that announces 4 GiB, fed for as long as the server takes it.
        before = self.rss_mib()
        with hostile.PeakRss(self.server.pid) as peak:
            fed, stream, _ = hostile.huge_prefix(self.port, harness_path("PlanRouteV2"), 0xFFFFFFFF,
                                                 feed_bytes=1 << 30, seconds=60)
        # gRPC cancels the stream once its buffers pass the quota: RST_STREAM ENHANCE_YOUR_CALM,
        # which gRPC clients report as RESOURCE_EXHAUSTED.
        self.assertEqual(stream.reset, 11, (fed, stream.headers, stream.trailers))
        self.assertLessEqual(fed, (self.QUOTA_MIB + self.SLACK_MIB) << 20)
        self.assertLessEqual(peak.peak_mib, before + self.QUOTA_MIB + self.SLACK_MIB)
        self.assertSettlesAndServes(before)

    def test_streams_held_on_one_connection(self):
        before = self.rss_mib()
        path = harness_path("PlanRouteV2")
        with hostile.PeakRss(self.server.pid) as peak:
            with hostile.RawConnection(self.port) as c:
                c.pump(0.5)  # the server's SETTINGS
                self.assertEqual(c.conn.remote_settings.max_concurrent_streams, 100)
                # Up to the limit, every stream is taken and held.
                self.assertEqual(hostile.hold_streams(c, path, 100), 100)
                c.pump(0.5)
                self.assertFalse(c.closed or c.terminated, "the connection ended within the limit")
                self.assertEqual([s for s in c.streams.values() if s.over()], [])
                # Past it, the connection is ended long before 10,000 streams.
                opened = hostile.hold_streams(c, path, 10000)
                deadline = time.monotonic() + 5
                while not c.closed and time.monotonic() < deadline:
                    c.pump(0.1)
                self.assertTrue(c.closed or c.terminated)
                self.assertLess(opened, 10000)
        self.assertLessEqual(peak.peak_mib, before + self.SETTLE_MIB)
        self.assertSettlesAndServes(before)

    def test_calls_reset_after_sending(self):
        normal = min(self.timed_valid_plan() for _ in range(3))
        t = time.monotonic()
        self.stub.PlanRouteV2(self.long_plan, timeout=60)
        long_s = time.monotonic() - t
        before_mib = self.rss_mib()
        cpu_before = hostile.cpu_seconds(self.server.pid)
        calls = 96
        with hostile.PeakRss(self.server.pid) as peak:
            reset = hostile.send_and_reset(self.port, harness_path("PlanRouteV2"), self.long_plan.SerializeToString(),
                                           calls=calls, delay_s=0.05)
            # Another client, right after: the workers are free again within one route search.
            after = self.timed_valid_plan()
        cpu = hostile.cpu_seconds(self.server.pid) - cpu_before
        self.assertEqual(reset, calls)
        # Planned in full, the calls would take calls * long_s of CPU time.
        self.assertLess(cpu, calls * long_s / 4, f"a whole plan takes {long_s:.2f} s")
        self.assertLessEqual(after, 2 * normal + 0.5, f"normal {normal:.3f} s")
        self.assertLessEqual(peak.peak_mib, before_mib + self.SETTLE_MIB)
        self.assertSettlesAndServes(before_mib)

    def test_compression_flags_without_an_encoding(self):
        before = self.rss_mib()
        message = self.valid.SerializeToString()
        path = harness_path("PlanRouteV2")
        # Flag 1 without "grpc-encoding": gRPC reads the message as uncompressed.
        answer = harness.h2_post(self.port, path, b"\x01" + len(message).to_bytes(4, "big") + message)
        self.assertEqual(answer.grpc_status(), "0")
        self.assertTrue(pb.PlanRouteResponse.FromString(answer.body[5:]).success)
        # Any other flag: gRPC drops the frame. Whether the call then sees an empty message or none
        # depends on whether its read was waiting when the frame came; the request's content is
        # never used either way.
        for flag in (2, 7, 255):
            with self.subTest(flag=flag):
                answer = harness.h2_post(self.port, path, bytes([flag]) + len(message).to_bytes(4, "big") + message)
                if answer.grpc_status() == "0":
                    r = pb.PlanRouteResponse.FromString(answer.body[5:])
                    self.assertEqual((r.success, r.message), (False, "missing current_position"))
                else:
                    self.assertEqual((answer.grpc_status(), answer.grpc_message()),
                                     ("13", "Missing request message."))
        self.assertSettlesAndServes(before)


class DistanceOnlyWithoutComputeNode(ServingTestCase):
    """--distance-only and --allow-missing-can, no charger file, and no compute node to reach."""

    server_args = ["--distance-only", "--allow-missing-can"]

    def test_plan_route_without_can_time(self):
        t = now_ms()
        for can in (None, t - 86400000):
            with self.subTest(can=can):
                r = self.stub.PlanRoute(route_request(t, can), timeout=30)
                self.assertTrue(r.success, r.message)
                self.assertEqual(r.energy_wh, 0.0)  # shortest distance: no energy model
        # The GPS fix is still checked.
        r = self.stub.PlanRoute(route_request(t - 130000), timeout=30)
        self.assertEqual(r.precheck_failure, pb.VelorRoutePrecheckGpsMissingOrStale)

    def test_serves_while_the_compute_node_is_unreachable(self):
        self.server.wait_for_log(
            rf"^ WARN velor_router::telemetry_sub: telemetry connect to {re.escape(self.compute_node)}: ",
            timeout=15)
        r = self.stub.PlanRouteV2(plan_request(soc=12.0), timeout=30)
        self.assertTrue(r.success, r.message)
        self.assertEqual(list(r.charge_stops), [])  # no charger file, no vehicle charging data
        self.assertTrue(self.server.running())


def harness_path(method):
    return "/velor_router.VelorEvRoutingService/" + method


def load_modules(modules_dir):
    global pb, pbg, nav_pb2, nav_pb2_grpc
    sys.path.insert(0, modules_dir)
    pb = importlib.import_module("velor_router_pb2")
    pbg = importlib.import_module("velor_router_pb2_grpc")
    nav_pb2 = importlib.import_module("navigation_pb2")
    nav_pb2_grpc = importlib.import_module("navigation_pb2_grpc")


def setUpModule():
    global SAMPLE
    SAMPLE = harness.SampleMap(PATHS.osm_import, PATHS.overlay_build, PATHS.map, PATHS.workdir)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--server", "--osm-import", "--overlay-build", "--map", "--config-dir", "--modules", "--workdir"):
        parser.add_argument(name, required=True)
    args, rest = parser.parse_known_args()
    for key, value in vars(args).items():
        setattr(PATHS, key, os.path.abspath(value))
    os.makedirs(PATHS.workdir, exist_ok=True)
    load_modules(PATHS.modules)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
