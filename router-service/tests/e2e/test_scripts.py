#!/usr/bin/python3
"""End-to-end tests of the user scripts: scripts/plan-route.py, scripts/drive.py and scripts/run.sh,
run as a user runs them against the real server on the sample map.

The sample map is imported with a synthetic elevation model (an SRTM tile written here, rising to
the south), so that climbs cost energy. Servers and scripts run as child processes that are ended
by their pid; run.sh runs against the build it is tested in (VELOR_BUILD_DIR).

Run by CTest (test e2e_scripts) with the paths of the build:
    /usr/bin/python3 test_scripts.py --server BIN --osm-import BIN --overlay-build BIN --map PBF
        --config-dir DIR --modules DIR --workdir DIR --repo DIR --build-dir DIR [unittest options]
"""

import argparse
import array
import importlib.util
import json
import os
import re
import socket
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402

PATHS = argparse.Namespace()
pb = pbg = None
SAMPLE = None
plan_route = drive = vc = None  # the scripts' modules, for their request building and parsing

RUGGELL = (47.2380, 9.5270)
BALZERS = (47.0667, 9.5025)
MALBUN = (47.1017, 9.6097)
CHARGER = (47.1454521, 9.5143224)  # a synthetic charger of the sample map
FAR_FROM_ROADS = (46.0, 8.0)
CAPE_TOWN = (-33.92, 18.42)  # south and east: a negative latitude
LIMA = (-12.05, -77.04)  # south and west: both negative


def place(p):
    return f"{p[0]},{p[1]}"


def write_hgt(path):
    """SRTM tile N47E009 (3 arc-seconds, big-endian int16, rows north to south): 400 m at latitude
    47.25, rising 10 m per 0.001 degree southwards (Ruggell about 520 m, Malbun about 1880 m)."""
    n = 1201
    samples = array.array("h")
    for row in range(n):
        lat = 48.0 - row / 1200.0
        samples.extend([int(max(0.0, min(3000.0, 400.0 + (47.25 - lat) * 10000.0)))] * n)
    if sys.byteorder == "little":
        samples.byteswap()
    with open(path, "wb") as f:
        f.write(samples.tobytes())


def run_script(name, args, timeout=60, env=None):
    """(status, stdout, stderr) of scripts/NAME run with the build's modules."""
    command = [os.path.join(PATHS.repo, "scripts", name)] + list(args)
    if name.endswith(".py"):
        command = ["/usr/bin/python3"] + command + ["--modules", PATHS.modules]
    r = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                       env=dict(os.environ, NO_COLOR="1", **(env or {})))
    return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")


def load_script(name, path):
    module_spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def empty_warning_km(route):
    """The kilometre that the plan's warning of an empty battery names, as written; None without one."""
    found = [m.group(1) for m in (re.match(r"^State of charge falls below 0% at ([\d.]+) km; the trip cannot be "
                                           r"completed as planned$", w) for w in route.warnings) if m]
    return found[0] if found else None


class Served(unittest.TestCase):
    """One server per class on the elevated sample map, ended by its pid in the class clean-up."""

    compute_node = None  # URL; None: a port where nothing listens
    chargers = True  # False: the server has no charger file and plans no charge stop

    @classmethod
    def setUpClass(cls):
        if cls.compute_node is None:
            cls.compute_node = f"http://127.0.0.1:{harness.free_port()}"
        charger_args = ["--charger-overlay", SAMPLE.chargers] if cls.chargers else []
        cls.server, cls.channel, cls.port = harness.start_serving(
            PATHS.server, SAMPLE.spine_args() + charger_args + ["--config-dir", PATHS.config_dir, "--vehicle-name",
                                                               "zephrun_ev", "--compute-node", cls.compute_node],
            cwd=PATHS.workdir)
        cls.addClassCleanup(cls.server.stop)
        cls.addClassCleanup(cls.channel.close)
        cls.stub = pbg.VelorEvRoutingServiceStub(cls.channel)
        cls.address = f"127.0.0.1:{cls.port}"

    def plan(self, argv):
        """The server's own answer to the request that plan-route.py builds from `argv`."""
        args = plan_route.parse_args(argv)
        return self.stub.PlanRouteV2(plan_route.build_request(pb, args), timeout=30)

    def assertUsageError(self, status, out, err, fragment):
        self.assertEqual(status, 2, err)
        self.assertEqual(out, "")
        self.assertIn(fragment, err)
        self.assertNotIn("Traceback", err)


class PlanRouteScript(Served):
    """scripts/plan-route.py; the server has no compute node to hear from."""

    def plan_route(self, *args):
        return run_script("plan-route.py", list(args) + ["--server", self.address])

    def test_charge_stop_on_the_way(self):
        argv = [place(RUGGELL), place(BALZERS), "--soc", "12"]
        r = self.plan(argv)
        self.assertEqual(len(r.charge_stops), 1)
        status, out, err = self.plan_route(*argv)
        self.assertEqual(status, 0, err)
        driving = round(sum(leg.time_s for leg in r.legs) / 60)
        total = round(r.total_time_s / 60)
        self.assertEqual(out.splitlines()[0],
                         f"Route: {r.total_distance_m / 1000:.1f} km, {total} min ({driving} min driving + "
                         f"{total - driving} min charging), {r.total_energy_wh / 1000:.2f} kWh")
        self.assertEqual(out.splitlines()[1], f"State of charge: 12.0 % at the start, {r.arrival_soc_percent:.1f} % "
                                              "on arrival")
        self.assertIn(f"  1. {r.charge_stops[0].station_label} #{r.charge_stops[0].station_id} after ", out)
        self.assertNotIn("Note:", out)

    def test_charger_as_the_destination(self):
        # The stop at the very end of the route is charged after arrival: it is in no leg and not in
        # the total time, and no figure goes negative.
        argv = [place(BALZERS), place(CHARGER), "--waypoint", place(CHARGER) + ",charger", "--soc", "60"]
        r = self.plan(argv)
        self.assertEqual((len(r.legs), len(r.charge_stops)), (1, 1))
        stop = r.charge_stops[0]
        status, out, err = self.plan_route(*argv)
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[0], f"Route: {r.total_distance_m / 1000:.1f} km, {round(r.total_time_s / 60)} min, "
                                   f"{r.total_energy_wh / 1000:.2f} kWh; then {round(stop.charge_time_s / 60)} min "
                                   "charging at the destination")
        self.assertEqual(lines[1], f"State of charge: 60.0 % at the start, {r.arrival_soc_percent:.1f} % on arrival, "
                                   f"{stop.departure_soc_percent:.1f} % after charging there")
        self.assertIn("(requested) after", out)
        self.assertIn("(at the destination, after arrival)", out)
        self.assertNotRegex(out, r"-\d+ min")

    def test_start_without_state_of_charge(self):
        note = "Note: the plan starts from 0 %"
        for argv, noted, start in [([], True, "0.0"), (["--soc", "0"], True, "0.0"), (["--soc", "100"], False, "100.0"),
                                   (["--soc", "0.5"], False, "0.5")]:
            with self.subTest(argv=argv):
                status, out, err = self.plan_route(place(RUGGELL), place(BALZERS), "--maneuvers", "0", *argv)
                # From 0 % the battery is empty at once (status 3), from 100 % it is not; whether 0.5 %
                # gets to a charger is the planner's business.
                runs_empty = empty_warning_km(self.plan([place(RUGGELL), place(BALZERS)] + argv)) is not None
                if start in ("0.0", "100.0"):
                    self.assertEqual(runs_empty, start == "0.0")
                self.assertEqual(status, 3 if runs_empty else 0, err)
                self.assertTrue(out.splitlines()[1].startswith(f"State of charge: {start} % at the start, "), out)
                self.assertEqual(note in out, noted, out)

    def test_request_fields_from_options(self):
        def request(*argv):
            return plan_route.build_request(pb, plan_route.parse_args([place(RUGGELL), place(BALZERS)] + list(argv)))

        base = request()
        self.assertFalse(base.HasField("vehicle_config"))
        self.assertFalse(base.HasField("toll_avoidance"))
        self.assertEqual((base.initial_soc_percent, base.plan_max_speed_kmh, base.learned_energy_scale,
                          base.learned_uphill_energy_factor, base.learned_downhill_energy_factor), (0, 0, 0, 0, 0))
        cases = [
            (["--soc", "42.5"], lambda r: r.initial_soc_percent, 42.5),
            (["--capacity", "55"], lambda r: r.vehicle_config.battery_capacity_kwh, 55.0),
            (["--max-speed", "90"], lambda r: r.plan_max_speed_kmh, 90.0),
            (["--energy-scale", "1.2"], lambda r: r.learned_energy_scale, 1.2),
            (["--uphill-factor", "1.5"], lambda r: r.learned_uphill_energy_factor, 1.5),
            (["--downhill-factor", "0.5"], lambda r: r.learned_downhill_energy_factor, 0.5),
            (["--avoid-tolls", "at", "--avoid-tolls", "CH"], lambda r: dict(r.toll_avoidance.avoid_tolls),
             {"AT": True, "CH": True}),
            (["--waypoint", "47.1,9.5,charger", "--waypoint", "47.2,9.51"],
             lambda r: [(w.latitude, w.longitude, w.type) for w in r.waypoints],
             [(47.1, 9.5, pb.WAYPOINT_TYPE_CHARGER), (47.2, 9.51, pb.WAYPOINT_TYPE_VIA)]),
        ]
        for argv, field, value in cases:
            with self.subTest(argv=argv):
                self.assertEqual(field(request(*argv)), value)

    def test_energy_options_reach_the_plan(self):
        # Up to Malbun and down again on the elevated map: the climb costs more than the descent,
        # and the factors act on them.
        up = self.plan([place(RUGGELL), place(MALBUN), "--soc", "90"])
        down = self.plan([place(MALBUN), place(RUGGELL), "--soc", "90"])
        self.assertGreater(up.total_energy_wh, 2 * down.total_energy_wh)
        self.assertGreater(len(up.elevation_profile), 10)
        heights = [s.elevation_m for s in up.elevation_profile]
        self.assertGreater(max(heights) - min(heights), 1000)
        for argv, trip, compare in [
            (["--uphill-factor", "1.5"], up, self.assertGreater),
            (["--downhill-factor", "0.5"], down, self.assertGreater),
            (["--energy-scale", "0.8"], up, self.assertLess),
            (["--max-speed", "30"], up, self.assertLess),
        ]:
            with self.subTest(argv=argv):
                start, end = (RUGGELL, MALBUN) if trip is up else (MALBUN, RUGGELL)
                r = self.plan([place(start), place(end), "--soc", "90"] + argv)
                compare(r.total_energy_wh, trip.total_energy_wh)
                status, out, err = self.plan_route(place(start), place(end), "--soc", "90", *argv)
                self.assertEqual(status, 0, err)
                self.assertIn(f", {r.total_energy_wh / 1000:.2f} kWh", out.splitlines()[0])

    def test_server_addresses(self):
        for text, address in [("localhost", "localhost:50052"), ("10.1.2.3:7", "10.1.2.3:7"),
                              ("[::1]", "[::1]:50052"), ("[::1]:8", "[::1]:8"), ("::1", "[::1]:50052"),
                              ("http://car:9/", "car:9")]:
            with self.subTest(text=text):
                self.assertEqual(vc.server_address(text), address)
        for text in ("", "host:0", "host:65536", "host:x", "[::1", "[::1]x", ":5"):
            with self.subTest(text=text):
                with self.assertRaises(argparse.ArgumentTypeError):
                    vc.server_address(text)
        # A host name with this server's port; nothing listening gives the gRPC failure, exit 1.
        status, out, err = run_script("plan-route.py", [place(RUGGELL), place(BALZERS), "--soc", "50",
                                                        "--server", f"localhost:{self.port}"])
        self.assertEqual(status, 0, err)
        closed = harness.free_port()
        status, out, err = run_script("plan-route.py", [place(RUGGELL), place(BALZERS), "--server",
                                                        f"127.0.0.1:{closed}", "--timeout", "5"])
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(err.startswith(f"plan-route: 127.0.0.1:{closed}: UNAVAILABLE: "), err)

    def test_usage_errors(self):
        folder = os.path.join(PATHS.workdir, "a-folder")
        os.makedirs(folder, exist_ok=True)
        cases = [
            (["--soc", "-5"], "argument --soc: a state of charge is 0 to 100 %, got '-5'"),
            (["--soc", "150"], "argument --soc: a state of charge is 0 to 100 %, got '150'"),
            (["--soc", "nan"], "argument --soc: not a finite number: 'nan'"),
            (["--soc", "inf"], "argument --soc: not a finite number: 'inf'"),
            (["--soc", "lots"], "argument --soc: not a number: 'lots'"),
            (["--capacity", "0"], "argument --capacity: must be above 0, got '0'"),
            (["--max-speed", "-80"], "argument --max-speed: must be above 0"),
            (["--energy-scale", "nan"], "argument --energy-scale: not a finite number"),
            (["--uphill-factor", "0"], "argument --uphill-factor: must be above 0"),
            (["--downhill-factor", "-1"], "argument --downhill-factor: must be above 0"),
            (["--avoid-tolls", "AUT"], "argument --avoid-tolls: expected a two-letter country code"),
            (["--avoid-tolls", "A1"], "argument --avoid-tolls: expected a two-letter country code"),
            (["--geojson", "/no/such/dir/r.geojson"], "--geojson: no such folder: /no/such/dir"),
            (["--geojson", folder], f"--geojson: {folder} is a folder"),
            (["--server", "host:99999"], "argument --server: port must be 1 to 65535"),
            (["--maneuvers", "-1"], "--maneuvers must be 0 or more"),
            (["--simple", "--soc", "50"], "--simple plans a plain route to the destination: --soc not possible"),
            (["--simple", "--waypoint", "47.1,9.5"], "--waypoint not possible"),
            (["--simple", "--avoid-tolls", "AT"], "--avoid-tolls not possible"),
            (["--can-age", "5"], "--fix-age, --can-age and --without-can go with --simple"),
            (["--waypoint", "47.1"], "argument --waypoint: expected latitude,longitude[,charger]"),
            (["--waypoint", "-100,5"], "argument --waypoint: out of range: '-100,5'"),
        ]
        for argv, fragment in cases:
            with self.subTest(argv=argv):
                self.assertUsageError(*self.plan_route(place(RUGGELL), place(BALZERS), *argv), fragment)
        # run_script names the build's modules itself: a missing folder by hand.
        r = subprocess.run(["/usr/bin/python3", os.path.join(PATHS.repo, "scripts", "plan-route.py"), place(RUGGELL),
                            place(BALZERS), "--server", self.address, "--modules", "/no/such/modules"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertUsageError(r.returncode, r.stdout.decode(), r.stderr.decode(),
                              "--modules: no such folder: /no/such/modules")

    def test_geojson(self):
        path = os.path.join(PATHS.workdir, "route.geojson")
        status, out, err = self.plan_route(place(RUGGELL), place(BALZERS), "--soc", "12", "--geojson", path)
        self.assertEqual(status, 0, err)
        self.assertTrue(out.endswith(f"\nGeoJSON written to {path}\n"), out)
        with open(path) as f:
            features = json.load(f)["features"]
        self.assertEqual([f["properties"]["kind"] for f in features],
                         ["route", "origin", "destination", "charge_stop"])
        self.assertGreater(len(features[0]["geometry"]["coordinates"]), 10)

    def test_places_with_a_minus_sign(self):
        # argparse takes words that start with "-" for options; places south or west are values all
        # the same, as positionals, as option values and after "--".
        for argv, origin, destination, waypoints in [
            ([place(CAPE_TOWN), place(LIMA)], CAPE_TOWN, LIMA, []),
            ([place(LIMA), place(RUGGELL), "--waypoint", "-1.5,-2.5,charger", "--waypoint", "-3,4"], LIMA, RUGGELL,
             [(-1.5, -2.5, True), (-3.0, 4.0, False)]),
            (["--waypoint=-1,-2", "--soc", "50", place(RUGGELL), place(LIMA)], RUGGELL, LIMA, [(-1.0, -2.0, False)]),
            (["--soc", "50", "--", place(LIMA), place(CAPE_TOWN)], LIMA, CAPE_TOWN, []),
        ]:
            for name, script in [("plan-route.py", plan_route), ("drive.py", drive)]:
                with self.subTest(script=name, argv=argv):
                    args = script.parse_args(argv)
                    self.assertEqual((args.origin, args.destination, args.waypoint), (origin, destination, waypoints))
        # Asked for, a place far from the sample map has no plan (not a usage error).
        for origin, destination in [(RUGGELL, CAPE_TOWN), (LIMA, BALZERS)]:
            with self.subTest(origin=origin, destination=destination):
                status, out, err = self.plan_route(place(origin), place(destination), "--soc", "50")
                self.assertEqual((status, out), (1, ""), err)
                self.assertRegex(err, r"^plan-route: no plan: .*no routable global-graph node within 5000 m of "
                                 + ("end" if origin == RUGGELL else "start"))

    def test_no_plan(self):
        status, out, err = self.plan_route(place(FAR_FROM_ROADS), place(BALZERS), "--soc", "50")
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(err.startswith("plan-route: no plan: "), err)

    def test_simple(self):
        t = int(time.time() * 1000)
        request = pb.VelorEvRouteRequest()
        request.current_position.latitude, request.current_position.longitude = RUGGELL
        request.current_position.fix_time_unix_ms = t
        request.vehicle_can_snapshot_unix_ms = t
        w = request.waypoints.add()
        w.latitude, w.longitude = BALZERS
        r = self.stub.PlanRoute(request, timeout=30)
        self.assertTrue(r.success, r.message)
        status, out, err = self.plan_route(place(RUGGELL), place(BALZERS), "--simple")
        self.assertEqual(status, 0, err)
        self.assertEqual(out, f"Route (PlanRoute): {r.distance_m / 1000:.1f} km, {r.energy_wh / 1000:.2f} kWh, "
                              f"cost {r.route_cost:.1f}, {len(r.osm_node_ids)} nodes\n")
        can = ("the CAN snapshot time is missing, older than the server's limit (300 s unless its --can-max-age-ms "
               "says otherwise) or over 60 s in the future [VelorRoutePrecheckCanStaleOrMissing]")
        gps = ("the GPS fix is missing, older than the server's limit (120 s unless its --gps-max-age-ms says "
               "otherwise) or over 60 s in the future [VelorRoutePrecheckGpsMissingOrStale]")
        for argv, failure in [(["--can-age", "400"], can), (["--without-can"], can), (["--fix-age", "200"], gps),
                              (["--fix-age", "-90"], gps)]:
            with self.subTest(argv=argv):
                status, out, err = self.plan_route(place(RUGGELL), place(BALZERS), "--simple", *argv)
                self.assertEqual((status, out, err), (1, "", f"plan-route: no plan: precheck: {failure}\n"))


class Driven(Served):
    """A server whose compute node is drive.py (on node_port)."""

    @classmethod
    def setUpClass(cls):
        cls.node_port = harness.free_port()
        cls.compute_node = f"http://127.0.0.1:{cls.node_port}"
        super().setUpClass()

    def drive(self, *args, timeout=60):
        return run_script("drive.py", list(args) + ["--server", self.address], timeout=timeout)

    def drive_here(self, *args):
        """drive.py as this server's compute node."""
        return self.drive(*args, "--compute-node", f"127.0.0.1:{self.node_port}")


def update_lines(out):
    """The navigation updates that drive.py printed."""
    return [line for line in out.splitlines()
            if re.match(r"^\[ *[\d.]+ s \| trip \d+:\d\d:\d\d\] (on route|SOC deviation)", line)]


def socs_now(lines):
    return [float(m.group(1)) for m in (re.search(r"SOC (-?[\d.]+) % now", l) for l in lines)]


def predicted_on_arrival(line):
    return float(re.search(r", (-?[\d.]+) % on arrival", line).group(1))


def remaining_km(line):
    return float(re.search(r"\] \S+(?: \S+)? +([\d.]+) km, ", line).group(1))


def minutes_to_go(line):
    """The time to go of an update line ("1 h 05 min" or "55 min") in minutes."""
    m = re.search(r" km, (?:(\d+) h )?(\d+) min, ", line)
    return int(m.group(1) or 0) * 60 + int(m.group(2))


class DriveScript(Driven):
    """scripts/drive.py as the server's compute node."""

    def test_drive_through_a_charge_stop_and_off_the_route(self):
        route = self.plan([place(RUGGELL), place(BALZERS), "--soc", "12"])
        self.assertEqual(len(route.charge_stops), 1)
        mark = self.server.mark()
        status, out, err = self.drive_here(place(RUGGELL), place(BALZERS), "--soc", "12", "--speed", "80",
                                           "--time-scale", "300", "--rate", "5", "--leave-route-at", "3",
                                           "--leave-route-for", "1")
        self.assertEqual(status, 0, out + err)
        lines = out.splitlines()
        self.assertTrue(lines[1].startswith(f"Planned: {route.total_distance_m / 1000:.1f} km, "), out)
        updates = update_lines(out)
        self.assertGreater(len(updates), 5, out)
        self.assertIn(f"{route.total_distance_m / 1000:.1f} km, ", updates[0])
        # The last line is the session's update of the car standing at the destination: the charge
        # it arrived with, and at most the 40 m by which the session's odometer reckoning may be off.
        self.assertIn(" 0.0 km, 0 min, ", updates[-1])
        self.assertIn(f"; SOC {route.arrival_soc_percent:.1f} % now, ", updates[-1])
        # Each line reads differently from the one before.
        texts = [l.split("] ", 1)[1] for l in updates]
        self.assertFalse([a for a, b in zip(texts, texts[1:]) if a == b], out)
        socs = socs_now(updates)
        # Charged once, at the plan's stop (descents may win back a little on the way).
        rises = [i for i, (a, b) in enumerate(zip(socs, socs[1:])) if b > a + 5.0]
        self.assertEqual(len(rises), 1, socs)
        self.assertGreater(socs[rises[0] + 1] - socs[rises[0]], 50)
        # The time to go is the plan's still ahead: before the stop with its charging, after it
        # without (read from the printed distance to go, which is rounded to 100 m).
        before, after = updates[rises[0]], updates[rises[0] + 1]
        first, last = route.legs
        charge_s = route.charge_stops[0].charge_time_s
        self.assertGreater(charge_s, 300)
        driven_m = route.total_distance_m - remaining_km(before) * 1000
        ahead_s = first.time_s * max(1 - driven_m / first.distance_m, 0.0) + charge_s + last.time_s
        self.assertLessEqual(abs(minutes_to_go(before) - ahead_s / 60), 0.6, before)
        ahead_s = last.time_s * min(remaining_km(after) * 1000 / last.distance_m, 1.0)
        self.assertLessEqual(abs(minutes_to_go(after) - ahead_s / 60), 0.6, after)
        # On the plan's consumption the prediction holds the plan's arrival, stop or not.
        self.assertNotIn("SOC deviation", out)
        for line in updates:
            self.assertLessEqual(abs(predicted_on_arrival(line) - route.arrival_soc_percent), 2.0, line)
        leave = [i for i, l in enumerate(lines) if "-- leaving the route at 3.0 km: 1.5 km aside for 1 s" in l]
        back = [i for i, l in enumerate(lines) if "-- back on the route at 3.0 km" in l]
        self.assertEqual((len(leave), len(back)), (1, 1), out)
        self.assertTrue(any(" km, " in l for l in lines[leave[0]:back[0]]), out)  # updates while away
        self.assertTrue(lines[-1].startswith("Arrived: "), out)
        url = re.escape(self.compute_node)
        self.server.wait_for_log(rf"^ INFO velor_router::telemetry_sub: GPS stream connected to {url}$")
        self.server.wait_for_log(rf"^ INFO velor_router::telemetry_sub: Vehicle telemetry stream connected to {url}$")
        self.server.wait_for_log(r"^ INFO velor_router::nav_session: Navigation session started, 2 legs, ", after=mark)
        self.server.wait_for_log(r"^ INFO velor_router::nav_session: Navigation session cancelled$", after=mark)

    def test_prediction_holds_the_plan_from_any_charge(self):
        # From 5 % the car charges on the way, from 90 % it does not; on the planned consumption
        # no update reports a deviation and every prediction is the plan's arrival within 2 points.
        for soc, stops in [("5", 1), ("40", 0), ("90", 0)]:
            with self.subTest(soc=soc):
                route = self.plan([place(RUGGELL), place(BALZERS), "--soc", soc])
                self.assertEqual(len(route.charge_stops), stops)
                status, out, err = self.drive_here(place(RUGGELL), place(BALZERS), "--soc", soc, "--speed", "80",
                                                   "--time-scale", "300", "--rate", "5")
                self.assertEqual(status, 0, out + err)
                self.assertNotIn("SOC deviation", out)
                updates = update_lines(out)
                self.assertGreater(len(updates), 3, out)
                for line in updates:
                    self.assertLessEqual(abs(predicted_on_arrival(line) - route.arrival_soc_percent), 2.0, line)

    def test_drive_out_and_back(self):
        # Up to Malbun and back down the same road, through a place on the way out and back too.
        trip = [place(RUGGELL), place(BALZERS), "--waypoint", "47.1700,9.5500", "--waypoint", place(MALBUN),
                "--soc", "90"]
        status, out, err = self.drive_here(*trip, "--speed", "80", "--time-scale", "300", "--rate", "5")
        self.assertEqual(status, 0, out + err)
        updates = update_lines(out)
        self.assertGreater(len(updates), 10, out)
        # The distance to go never grows (beyond the printed rounding), and the car is never
        # taken for one on the way up while it drives down.
        remaining = [remaining_km(line) for line in updates]
        grown = [(a, b) for a, b in zip(remaining, remaining[1:]) if b > a + 0.1]
        self.assertEqual(grown, [], out)
        self.assertNotIn("SOC deviation", out)

    def test_compute_node_port_in_use(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            status, out, err = self.drive(place(RUGGELL), place(BALZERS), "--compute-node", f"127.0.0.1:{port}")
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, f"drive: cannot listen on 127.0.0.1:{port} (in use?)\n")

    def test_no_server_subscribes(self):
        port = harness.free_port()
        status, out, err = self.drive(place(RUGGELL), place(BALZERS), "--compute-node", f"127.0.0.1:{port}",
                                      "--connect-timeout", "0.5")
        self.assertEqual(status, 1)
        self.assertIn(f"drive: the server did not open the GPS and telemetry streams on 127.0.0.1:{port} within", err)

    def test_usage_errors(self):
        for argv, fragment in [
            (["--speed", "0"], "argument --speed: must be above 0"),
            (["--time-scale", "-2"], "argument --time-scale: must be above 0"),
            (["--rate", "nan"], "argument --rate: not a finite number"),
            (["--soc", "101"], "argument --soc: a state of charge is 0 to 100 %"),
            (["--leave-route-at", "-1"], "--leave-route-at must be 0 or more"),
            (["--compute-node", "host:0"], "argument --compute-node: port must be 1 to 65535"),
        ]:
            with self.subTest(argv=argv):
                self.assertUsageError(*self.drive(place(RUGGELL), place(BALZERS), *argv), fragment)


def plan_soc(route, distance_m):
    """The plan's state of charge at a distance along it (no charge stops), linear between samples."""
    samples = [(s.distance_m, s.soc_percent) for s in route.soc_profile]
    for (d0, s0), (d1, s1) in zip(samples, samples[1:]):
        if d0 <= distance_m <= d1:
            return s0 if d1 == d0 else s0 + (s1 - s0) * (distance_m - d0) / (d1 - d0)
    return samples[0][1] if distance_m < samples[0][0] else samples[-1][1]


class EmptyBattery(Driven):
    """Trips on which the battery runs empty: the server has no charger file, so no plan can get
    around it with a charge stop."""

    chargers = False
    TRIP = [place(RUGGELL), place(BALZERS)]

    def test_plan_that_runs_empty(self):
        for soc, expected in [("2", 3), ("90", 0)]:
            with self.subTest(soc=soc):
                route = self.plan(self.TRIP + ["--soc", soc])
                status, out, err = run_script("plan-route.py", self.TRIP + ["--soc", soc, "--server", self.address])
                self.assertEqual(status, expected, out + err)
                if expected:
                    self.assertIn("\nWarnings:\n", out)
                    self.assertIn(f"  - State of charge falls below 0% at {empty_warning_km(route)} km; ", out)
                else:
                    self.assertNotIn("falls below 0%", out)

    def test_drive_stops_where_the_battery_is_empty(self):
        route = self.plan(self.TRIP + ["--soc", "2"])
        empty_km = empty_warning_km(route)
        self.assertIsNotNone(empty_km, list(route.warnings))
        mark = self.server.mark()
        status, out, err = self.drive_here(*self.TRIP, "--soc", "2", "--speed", "80", "--time-scale", "60",
                                           "--rate", "4")
        self.assertEqual(status, 3, out + err)
        lines = out.splitlines()
        warning = lines.index(f"Warning: State of charge falls below 0% at {empty_km} km; the trip cannot be "
                              "completed as planned")
        self.assertLess(warning, [i for i, l in enumerate(lines) if l.startswith("Driving at")][0], out)
        self.assertRegex(out, rf"\] -- battery empty at {re.escape(empty_km)} km: the trip cannot be completed as "
                              rf"planned\nStopped: {re.escape(empty_km)} km driven in ")
        self.assertNotIn("Arrived", out)
        updates = update_lines(out)
        self.assertGreater(len(updates), 3, out)
        # The car never reports a charge below 0 %, and each update pairs a place with the charge
        # the car had there (the plan's, within what the printed figures round away).
        for line, soc in zip(updates, socs_now(updates)):
            along = route.total_distance_m - float(re.search(r"\] \S+(?: \S+)? +([\d.]+) km, ", line).group(1)) * 1000
            near = [max(plan_soc(route, along + d), 0.0) for d in (-60.0, 60.0)]
            self.assertTrue(min(near) - 0.06 <= soc <= max(near) + 0.06, (line, near))
        self.assertGreaterEqual(min(socs_now(updates)), 0.0, out)
        self.assertEqual(socs_now(updates)[-1], 0.0, out)
        self.server.wait_for_log(r"^ INFO velor_router::nav_session: Navigation session cancelled$", after=mark)
        # The next plan from the car's own charge starts from the 0 % it reported last.
        after = self.plan(self.TRIP)
        self.assertEqual(after.legs[0].departure_soc_percent, 0.0)


class Consumption(Driven):
    """A car that uses more energy than planned; no charger file, so the plans have no stop."""

    chargers = False

    def test_a_car_that_uses_more_than_planned(self):
        route = self.plan([place(RUGGELL), place(BALZERS), "--soc", "90"])
        planned = route.arrival_soc_percent
        status, out, err = self.drive_here(place(RUGGELL), place(BALZERS), "--soc", "90", "--speed", "80",
                                           "--time-scale", "300", "--rate", "5", "--consumption", "1.3")
        self.assertEqual(status, 0, out + err)
        self.assertIn(", using 1.3x the planned energy\n", out)
        updates = update_lines(out)
        self.assertGreater(len(updates), 5, out)
        arrived = socs_now(updates)[-1]
        self.assertLess(arrived, planned - 5.0)
        # The deviation is flagged wherever the prediction is more than 5 points below the plan
        # (beyond what the printed tenths leave open), and the prediction comes down to the charge
        # the car arrives with.
        for line in updates:
            predicted = predicted_on_arrival(line)
            if predicted < planned - 5.1:
                self.assertIn("] SOC deviation ", line)
            elif planned - 4.9 < predicted < planned + 4.9:
                self.assertIn("] on route ", line)
        self.assertIn("] SOC deviation ", out)
        self.assertLessEqual(abs(predicted_on_arrival(updates[-2]) - arrived), 2.0, updates[-2])


class ReadmeSections(unittest.TestCase):
    """The README's sections on plan-route.py and drive.py against the scripts themselves."""

    SECTIONS = [("plan-route.py", "### Asking for a plan", "### Driving a trip"),
                ("drive.py", "### Driving a trip", "## Elevation")]

    def section(self, start, end):
        with open(os.path.join(PATHS.repo, "README.md"), encoding="utf-8") as f:
            text = f.read()
        return text[text.index(start):text.index(end, text.index(start))]

    @staticmethod
    def options(text):
        return set(re.findall(r"(?<![\w-])--[a-z][a-z0-9-]*", text))

    def test_options_match_the_help(self):
        server = subprocess.run([PATHS.server, "--help"], stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        server_options = self.options(server.stdout.decode())
        self.assertIn("--compute-node", server_options)
        for script, start, end in self.SECTIONS:
            with self.subTest(script=script):
                status, out, err = run_script(script, ["--help"])
                self.assertEqual(status, 0, err)
                own = self.options(out) - {"--help"}
                documented = self.options(self.section(start, end))
                self.assertEqual(own - documented, set(), "options the README leaves out")
                self.assertEqual(documented - own - server_options, set(), "options that no program has")

    def test_examples_parse(self):
        for script, start, end in self.SECTIONS:
            module = plan_route if script == "plan-route.py" else drive
            examples = re.findall(rf"(?:\$ |`)scripts/{re.escape(script)} ([^`\n]*)", self.section(start, end))
            self.assertGreater(len(examples), 1, script)
            for example in examples:
                with self.subTest(example=example):
                    module.parse_args(example.split())


class RunScript(unittest.TestCase):
    """scripts/run.sh against this build: the options it hands on and the maps it imports."""

    def env(self, extra=None):
        return dict({"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "VELOR_BUILD_DIR": PATHS.build_dir},
                    **(extra or {}))

    def run_sh(self, args, extra_env=None):
        r = subprocess.run([os.path.join(PATHS.repo, "scripts", "run.sh")] + args, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=240, env=harness.server_env(self.env(extra_env)))
        return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")

    def serve(self, args):
        """run.sh serving on a free port (it becomes the server: its pid is the server's)."""
        port = harness.free_port()
        server = harness.ServerProcess(os.path.join(PATHS.repo, "scripts", "run.sh"),
                                       args + ["--listen", f"127.0.0.1:{port}", "--compute-node", "http://127.0.0.1:1"],
                                       env=self.env())
        server.start()
        self.addCleanup(server.stop)
        server.wait_for_log(rf"^ INFO velor_router_server: velor-router-server listening addr=127\.0\.0\.1:{port}$",
                            timeout=180)
        return server

    def test_vehicle_options_replace_the_default(self):
        own = os.path.join(PATHS.workdir, "own-config")
        os.makedirs(os.path.join(own, "vehicles"), exist_ok=True)
        with open(os.path.join(own, "vehicles", "my_car.yaml"), "w") as f:
            f.write("battery_capacity_kwh: lots\n")
        cases = [
            (["--vehicle-name", "no_such_car"], None, "read vehicle YAML config/vehicles/no_such_car.yaml"),
            (["--vehicle-name=no_such_car"], None, "read vehicle YAML config/vehicles/no_such_car.yaml"),
            ([], {"VELOR_ROUTER_VEHICLE_NAME": "no_such_car"}, "read vehicle YAML config/vehicles/no_such_car.yaml"),
            (["--config-dir", own, "--vehicle-name", "my_car"], None, f"parse vehicle YAML {own}/vehicles/my_car.yaml"),
            (["--config-dir", own], None, f"read vehicle YAML {own}/vehicles/zephrun_ev.yaml"),
        ]
        for args, env, report in cases:
            with self.subTest(args=args, env=env):
                status, _, err = self.run_sh(args + ["--listen", "127.0.0.1:1"], env)
                self.assertEqual(status, 1, err)
                self.assertIn(f"Error: {report}\n", err)
                self.assertNotIn("multiple times", err)

    def test_charger_file_of_ones_own(self):
        server = self.serve(["--charger-overlay", "/nonexistent/chargers.json"])
        self.assertIn(" WARN velor_router_server: charger overlay path set but file missing; continuing without "
                      "charger stops path=/nonexistent/chargers.json", harness.event_lines("\n".join(server.log_lines())))

    def test_another_map(self):
        tiny = os.path.join(PATHS.repo, "tools", "osm-import", "tests", "data", "tiny-vaduz-2013.osm.pbf")
        server = self.serve(["--map", tiny, "--country", "LI"])
        _, opened = server.wait_for_log(r"^ INFO zephrun_routing::graph: Opened graph: (\d+) nodes")
        graph = os.path.join(PATHS.build_dir, "sample", "tiny-vaduz-2013.graph")
        self.assertTrue(os.path.exists(graph))
        with open(SAMPLE.graph, "rb") as f:
            sample_count = int.from_bytes(f.read(12)[8:12], "little")  # the header's node count
        with open(graph, "rb") as f:
            tiny_count = int.from_bytes(f.read(12)[8:12], "little")
        self.assertEqual(int(opened.group(1)), tiny_count)
        self.assertNotEqual(tiny_count, sample_count)

    def test_help(self):
        """run.sh's own options first, then the server's, without installing, building or importing."""
        for args in (["--help"], ["--map", "/no/such.osm.pbf", "-h"]):
            with self.subTest(args=args):
                status, out, err = self.run_sh(args)
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(out.startswith("usage: scripts/run.sh [--map FILE]"), out)
                own = [out.index(o) for o in ("  --map FILE", "  --country CC", "  --elevation FILE")]
                server = out.index("--spine-global-graph <SPINE_GLOBAL_GRAPH>")
                self.assertLess(max(own), server)
        # Without a build, it says so and builds nothing.
        empty = os.path.join(PATHS.workdir, "no-build")
        os.makedirs(empty, exist_ok=True)
        status, out, err = self.run_sh(["--help"], {"VELOR_BUILD_DIR": empty})
        self.assertEqual((status, err), (0, ""))
        self.assertIn("  --elevation FILE", out)
        self.assertIn(f"Server options: {empty}/router-service/velor-router-server is not built yet", out)
        self.assertEqual(os.listdir(empty), [])

    def test_usage_errors(self):
        for args, message in [
            (["--map", "/no/such.osm.pbf"], "run.sh: no such map file: /no/such.osm.pbf\n"),
            (["--map"], "run.sh: --map needs a value\n"),
            (["--map="], "run.sh: --map needs a value\n"),
            (["--elevation", "/no/such.hgt"], "run.sh: no such elevation model: /no/such.hgt\n"),
        ]:
            with self.subTest(args=args):
                status, out, err = self.run_sh(args)
                self.assertEqual((status, out), (2, ""))
                self.assertTrue(err.startswith(message), err)


def setUpModule():
    global SAMPLE
    hgt = os.path.join(PATHS.workdir, "N47E009.hgt")
    if not os.path.exists(hgt):
        write_hgt(hgt + ".tmp")
        os.replace(hgt + ".tmp", hgt)
    SAMPLE = harness.SampleMap(PATHS.osm_import, PATHS.overlay_build, PATHS.map, PATHS.workdir, elevation=[hgt])


def main():
    global pb, pbg, plan_route, drive, vc
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--server", "--osm-import", "--overlay-build", "--map", "--config-dir", "--modules", "--workdir",
                 "--repo", "--build-dir"):
        parser.add_argument(name, required=True)
    args, rest = parser.parse_known_args()
    for key, value in vars(args).items():
        setattr(PATHS, key, os.path.abspath(value))
    os.makedirs(PATHS.workdir, exist_ok=True)
    sys.path.insert(0, PATHS.modules)
    import velor_router_pb2
    import velor_router_pb2_grpc
    pb, pbg = velor_router_pb2, velor_router_pb2_grpc
    scripts = os.path.join(PATHS.repo, "scripts")
    sys.path.insert(0, scripts)
    vc = load_script("velor_client", os.path.join(scripts, "velor_client.py"))
    plan_route = load_script("plan_route", os.path.join(scripts, "plan-route.py"))
    drive = load_script("drive", os.path.join(scripts, "drive.py"))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
