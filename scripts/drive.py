#!/usr/bin/python3
"""Drives a planned trip against a running velor-router-server and prints its navigation updates.

    scripts/drive.py 47.2380,9.5270 47.0667,9.5025 --soc 60 --speed 60 --time-scale 10
    scripts/drive.py 47.2380,9.5270 47.0667,9.5025 --leave-route-at 5 --leave-route-for 40

The script plays the car's compute node: it serves navigation.GpsService/StreamGps and
navigation.VehicleTelemetryService/StreamVehicleTelemetry on --compute-node (default
127.0.0.1:50051, where the server subscribes by default; start the server with a matching
--compute-node otherwise) and waits until the server has opened both streams. Then it plans the
trip (PlanRouteV2), starts a navigation session (StartNavigation) and moves the car along the
planned route at --speed, sending GPS fixes, each with its vehicle-telemetry message of the same
moment (state of charge along the plan's own forecast, so it rises at the plan's charge stops at
once, and the odometer; with --consumption F the car uses F times the planned energy, and a stop
charges it to the plan's target): --rate times a second, and more often where the car would
otherwise move over 25 m between two (the server follows the car by its odometer while the GPS
agrees with it).
--time-scale runs the trip faster than real time. With --leave-route-at the car leaves the route
there for --leave-route-for seconds of real time (the server counts real time: a spell over 30 s
brings its re-routing notice) and then goes on. The newest navigation update is printed --rate
times a second when it reads differently from the one printed before, and at once when its status
changes; at the destination the script stops the session (StopNavigation). Ctrl-C stops it too.

Places are latitude,longitude in degrees, south and west with a minus sign (-33.92,18.42). The
plan's warnings are printed before the drive. The state of charge sent never goes below 0 %: when
the battery runs empty on the way (where the plan's forecast does, at the planned consumption),
the car stops there, the script says so and stops the session.

Exit status: 0 at the destination, 3 when the battery ran empty on the way, 1 when there is no
plan or the server fails or ends the session, 2 for wrong options, 130 after Ctrl-C.
"""

import argparse
import math
import os
import queue
import sys
import threading
import time
from concurrent import futures

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# gRPC's own log lines (a port in use, a peer gone) would repeat what this script reports itself.
os.environ.setdefault("GRPC_VERBOSITY", "NONE")

import velor_client as vc  # noqa: E402

PROGRAM = "drive"
EARTH_RADIUS_M = 6371000.0
OFF_ROUTE_M = 1500.0  # how far the car goes off the route, sideways
# Greatest distance the car moves between two GPS fixes. The server follows the car by its odometer
# as long as the GPS position agrees with it within 40 m; since the two come on separate streams,
# a session may read a new fix with the previous telemetry message (or the other way round), and
# with fixes this close together both still agree, so every update pairs a place on the route with
# the state of charge the car had there.
FIX_SPACING_M = 25.0
STATUS_WORDS = {1: "on route", 2: "RE-ROUTING", 3: "SOC deviation"}
# At the destination: how long to wait for the session's update of the car's last report, and for
# what follows it.
ARRIVAL_WAIT_S = 5.0
ARRIVAL_SETTLE_S = 0.2


def parse_args(argv=None):
    parser = argparse.ArgumentParser(prog="drive.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    vc.add_route_arguments(parser)
    parser.add_argument("--soc", type=vc.percent, default=80.0, metavar="PERCENT",
                        help="state of charge at the start, 0 to 100 (default 80)")
    parser.add_argument("--speed", type=vc.positive, default=50.0, metavar="KMH", help="driving speed (default 50)")
    parser.add_argument("--time-scale", type=vc.positive, default=1.0, metavar="F",
                        help="simulated seconds per real second (default 1)")
    parser.add_argument("--rate", type=vc.positive, default=1.0, metavar="HZ",
                        help="reports per real second: navigation updates printed and GPS fixes with their "
                        f"telemetry sent (more fixes where the car would move over {FIX_SPACING_M:.0f} m between "
                        "two; default 1)")
    parser.add_argument("--consumption", type=vc.positive, default=1.0, metavar="F",
                        help="the car uses F times the planned energy (default 1: as planned)")
    parser.add_argument("--leave-route-at", type=vc.finite, metavar="KM",
                        help="leave the route after this many kilometres")
    parser.add_argument("--leave-route-for", type=vc.positive, default=40.0, metavar="SECONDS",
                        help=f"real seconds off the route, {OFF_ROUTE_M / 1000:.1f} km aside (default 40)")
    parser.add_argument("--compute-node", type=lambda t: vc.host_port(t, 50051), default="127.0.0.1:50051",
                        metavar="HOST[:PORT]", help="where to serve as the car's compute node (default "
                        "127.0.0.1:50051, the server's default --compute-node)")
    parser.add_argument("--connect-timeout", type=vc.positive, default=30.0, metavar="SECONDS",
                        help="how long to wait for the server to open the telemetry streams (default 30)")
    vc.add_connection_arguments(parser)
    args = vc.parse_arguments(parser, argv)
    if args.leave_route_at is not None and args.leave_route_at < 0:
        parser.error("--leave-route-at must be 0 or more")
    return args


# ---- Geometry ------------------------------------------------------------------------------------

def haversine_m(lat1, lon1, lat2, lon2):
    p1, p2 = math.radians(lat1), math.radians(lat2)
    h = math.sin(math.radians(lat2 - lat1) / 2) ** 2 + \
        math.cos(p1) * math.cos(p2) * math.sin(math.radians(lon2 - lon1) / 2) ** 2
    return 2 * EARTH_RADIUS_M * math.asin(math.sqrt(h))


def bearing_deg(lat1, lon1, lat2, lon2):
    p1, p2 = math.radians(lat1), math.radians(lat2)
    d = math.radians(lon2 - lon1)
    y = math.sin(d) * math.cos(p2)
    x = math.cos(p1) * math.sin(p2) - math.sin(p1) * math.cos(p2) * math.cos(d)
    return math.degrees(math.atan2(y, x)) % 360.0


def offset(lat, lon, bearing, metres):
    """The point `metres` from (lat, lon) in direction `bearing` (flat-earth step, fine for km)."""
    b = math.radians(bearing)
    dlat = metres * math.cos(b) / EARTH_RADIUS_M
    dlon = metres * math.sin(b) / (EARTH_RADIUS_M * math.cos(math.radians(lat)))
    return lat + math.degrees(dlat), lon + math.degrees(dlon)


def car_soc_profile(samples, consumption):
    """The state of charge of a car that uses `consumption` times the planned energy, at the plan's
    samples: from the start and from each stop (two samples at one distance, the charge rising:
    charged to the plan's target) it falls by that many times the plan's fall."""
    out = []
    for i, (dist, soc) in enumerate(samples):
        if i == 0 or (dist == samples[i - 1][0] and soc > samples[i - 1][1]):
            out.append((dist, soc))
        else:
            out.append((dist, out[-1][1] - consumption * (samples[i - 1][1] - soc)))
    return out


class Track:
    """The planned polyline with its cumulative distances, and the car's state-of-charge curve."""

    def __init__(self, route, consumption=1.0):
        self.points = [(p.latitude, p.longitude) for p in route.route_polyline]
        self.along = [0.0]
        for (a, b), (c, d) in zip(self.points, self.points[1:]):
            self.along.append(self.along[-1] + haversine_m(a, b, c, d))
        self.length = self.along[-1]
        self.soc = car_soc_profile([(s.distance_m, s.soc_percent) for s in route.soc_profile], consumption)
        self.total_m = route.total_distance_m

    def position(self, along_m):
        """(lat, lon, heading) at a distance along the polyline."""
        if len(self.points) == 1:
            return self.points[0] + (0.0,)
        i = 1
        while i < len(self.along) - 1 and self.along[i] < along_m:
            i += 1
        (a_lat, a_lon), (b_lat, b_lon) = self.points[i - 1], self.points[i]
        seg = self.along[i] - self.along[i - 1]
        t = 0.0 if seg <= 0 else min(max((along_m - self.along[i - 1]) / seg, 0.0), 1.0)
        return a_lat + t * (b_lat - a_lat), a_lon + t * (b_lon - a_lon), bearing_deg(a_lat, a_lon, b_lat, b_lon)

    def plan_m(self, along_m):
        """A distance along the polyline in the plan's distances."""
        return along_m * (self.total_m / self.length) if self.length > 0 else 0.0

    def empty_at(self):
        """Where along the polyline the car's state of charge first is below 0 % (as planned: the
        place that the plan's warning names), or None when it never is."""
        for dist, soc in self.soc:
            if soc < 0.0:
                return dist * (self.length / self.total_m) if self.total_m > 0 else 0.0
        return None

    def soc_at(self, along_m):
        """The car's state of charge at a distance along; the profile is in the plan's distances,
        scaled onto the polyline's."""
        if not self.soc:
            return 0.0
        d = self.plan_m(along_m)
        # The last sample at or before d (a charge stop has two samples at one distance: after it).
        value = self.soc[0][1]
        for i, (dist, soc) in enumerate(self.soc):
            if dist > d:
                prev_d, prev_soc = self.soc[i - 1] if i else (dist, soc)
                if dist > prev_d:
                    value = prev_soc + (soc - prev_soc) * (d - prev_d) / (dist - prev_d)
                break
            value = soc
        return value


# ---- The compute node ----------------------------------------------------------------------------

class ComputeNode:
    """The car's compute node: every message handed to send() goes to the open calls of its stream."""

    def __init__(self, nav_pb2, nav_pb2_grpc, address):
        import grpc
        self._cond = threading.Condition()
        self._open = {"gps": [], "telemetry": []}
        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=8), options=[("grpc.so_reuseport", 0)])
        node = self

        class Gps(nav_pb2_grpc.GpsServiceServicer):
            def StreamGps(self, request, context):
                return node._serve("gps", context)

        class Telemetry(nav_pb2_grpc.VehicleTelemetryServiceServicer):
            def StreamVehicleTelemetry(self, request, context):
                return node._serve("telemetry", context)

        nav_pb2_grpc.add_GpsServiceServicer_to_server(Gps(), self._server)
        nav_pb2_grpc.add_VehicleTelemetryServiceServicer_to_server(Telemetry(), self._server)
        try:
            bound = self._server.add_insecure_port(address)
        except RuntimeError:
            bound = 0
        if bound == 0:
            raise OSError(f"cannot listen on {address} (in use?)")
        self._server.start()

    def _serve(self, stream, context):
        q = queue.Queue()
        with self._cond:
            self._open[stream].append(q)
            self._cond.notify_all()
        try:
            while context.is_active():
                try:
                    item = q.get(timeout=0.1)
                except queue.Empty:
                    continue
                if item is None:
                    return
                yield item
        finally:
            with self._cond:
                self._open[stream].remove(q)
                self._cond.notify_all()

    def wait_subscribed(self, timeout):
        with self._cond:
            return self._cond.wait_for(lambda: self._open["gps"] and self._open["telemetry"], timeout=timeout)

    def send(self, fix, telemetry):
        """Hands a GPS fix and its vehicle-telemetry message to their streams at the same moment."""
        with self._cond:
            for q in self._open["gps"]:
                q.put(fix)
            for q in self._open["telemetry"]:
                q.put(telemetry)

    def stop(self):
        with self._cond:
            for qs in self._open.values():
                for q in qs:
                    q.put(None)
        self._server.stop(grace=1).wait(timeout=5)


# ---- Printing ------------------------------------------------------------------------------------

class Clock:
    """Real seconds since the start, and the simulated trip time."""

    def __init__(self):
        self.start = time.monotonic()

    def real(self):
        return time.monotonic() - self.start

    def stamp(self, sim_s):
        s = int(sim_s)
        return f"[{self.real():6.1f} s | trip {s // 3600}:{s // 60 % 60:02d}:{s % 60:02d}]"


def update_text(pb, u):
    status = STATUS_WORDS.get(u.status, f"status {u.status}")
    text = f"{status:<13} {vc.km(u.remaining_distance_m)}"
    if u.status == 2:
        return f"{text} left; {u.next_instruction}"
    text += (f", {vc.duration(u.remaining_time_s)}, {u.remaining_energy_wh / 1000.0:.2f} kWh to go; "
             f"SOC {u.current_soc_percent:.1f} % now, {u.predicted_arrival_soc_percent:.1f} % on arrival")
    if u.upcoming_maneuvers:
        nxt = u.upcoming_maneuvers[0]
        text += f" | in {u.distance_to_next_maneuver_m:.0f} m: {vc.maneuver_text(pb, nxt)}"
        later = [vc.maneuver_text(pb, m) for m in u.upcoming_maneuvers[1:3]]
        if later:
            text += "; then " + ", ".join(later)
    elif u.next_instruction:
        text += f" | {u.next_instruction}"
    return text


# ---- The drive -----------------------------------------------------------------------------------

END = object()


def reader(call, out):
    """Puts every navigation update, then the stream's end (END or the error), into `out`."""
    import grpc
    try:
        for u in call:
            out.put(u)
        out.put(END)
    except grpc.RpcError as e:
        out.put(e)


def drive(args, pb, pbg, nav_pb2, nav_pb2_grpc):
    import grpc

    node = ComputeNode(nav_pb2, nav_pb2_grpc, args.compute_node)
    channel = grpc.insecure_channel(args.server)
    stub = pbg.VelorEvRoutingServiceStub(channel)
    call = None
    odometer_km = 10000.0
    try:
        print(f"Compute node on {args.compute_node}: waiting for the server to subscribe "
              f"(its --compute-node must point here)", flush=True)
        if not node.wait_subscribed(args.connect_timeout):
            print(f"{PROGRAM}: the server did not open the GPS and telemetry streams on {args.compute_node} within "
                  f"{args.connect_timeout:.0f} s: is it running, with --compute-node http://{args.compute_node}?",
                  file=sys.stderr)
            return 1

        def report(lat, lon, heading, soc, along_m, speed):
            """One GPS fix and its vehicle-telemetry message: one moment, one odometer reading, and a
            state of charge that a battery can have."""
            now_ms = int(time.time() * 1000)
            fix = nav_pb2.GpsUpdate()
            fix.position.latitude, fix.position.longitude = lat, lon
            fix.speed_kmh = speed
            fix.direction_degrees = heading
            fix.timestamp = now_ms
            fix.satellite_count = 9
            t = nav_pb2.VehicleTelemetryUpdate()
            t.source_ok = True
            t.received_at_unix_ms = now_ms
            t.soc_percent = min(max(soc, 0.0), 100.0)
            t.odometer_km = t.odometer_fused_km = odometer_km + along_m / 1000.0
            t.vehicle_speed_kmh = speed
            node.send(fix, t)
            return t.soc_percent

        report(args.origin[0], args.origin[1], 0.0, args.soc, 0.0, 0.0)
        try:
            route = stub.PlanRouteV2(vc.plan_request(pb, args.origin, args.destination, args.waypoint, args.soc),
                                     timeout=args.timeout)
        except grpc.RpcError as e:
            print(f"{PROGRAM}: {args.server}: {e.code().name}: {e.details()}", file=sys.stderr)
            return 1
        if not route.success:
            print(f"{PROGRAM}: no plan: {route.message}", file=sys.stderr)
            return 1
        track = Track(route, args.consumption)
        stops = ", ".join(f"{s.station_label or 'charger'} after {vc.km(s.distance_along_m)}"
                          for s in route.charge_stops)
        print(f"Planned: {vc.km(route.total_distance_m)}, {vc.duration(route.total_time_s)}, "
              f"{route.total_energy_wh / 1000.0:.2f} kWh, {args.soc:.1f} % -> {route.arrival_soc_percent:.1f} %"
              + (f"; charge stops: {stops}" if stops else ""), flush=True)
        for w in route.warnings:
            print(f"Warning: {w}", flush=True)
        # The car goes as far as its battery lets it; the charge it reports stays at 0 % from where
        # it reaches 0 % to where it is first below.
        empty = track.empty_at()
        end = track.length if empty is None else min(empty, track.length)
        using = f", using {args.consumption:g}x the planned energy" if args.consumption != 1.0 else ""
        print(f"Driving at {args.speed:.0f} km/h, {args.time_scale:g}x real time, {args.rate:g} reports a "
              f"second{using}", flush=True)

        updates = queue.Queue()
        call = stub.StartNavigation(pb.StartNavigationRequest(initial_route=route))
        threading.Thread(target=reader, args=(call, updates), daemon=True).start()

        clock = Clock()
        speed_ms = args.speed / 3.6
        period = 1.0 / args.rate
        along = 0.0
        sim_s = 0.0
        # The newest update, the stream's end, and the update last printed with when it was.
        state = {"last": None, "ended": None, "shown": None, "shown_at": None}

        def show(force=False):
            """Prints the newest update when it reads differently from the one printed before: at
            once when its status is another, else once a report period has passed (or with force)."""
            last, shown = state["last"], state["shown"]
            if last is None or (shown is not None and update_text(pb, last) == update_text(pb, shown)):
                return
            if force or shown is None or last.status != shown.status \
                    or time.monotonic() - state["shown_at"] >= period:
                state["shown"], state["shown_at"] = last, time.monotonic()
                print(f"{clock.stamp(sim_s)} {update_text(pb, last)}", flush=True)

        def pump(deadline):
            """Takes the updates that arrive until the deadline and prints as show() does; False
            once the stream has ended."""
            while state["ended"] is None:
                try:
                    item = updates.get(timeout=max(deadline - time.monotonic(), 0.0))
                except queue.Empty:
                    show()
                    return True
                if item is END or isinstance(item, Exception):
                    state["ended"] = item
                    show(force=True)
                    return False
                state["last"] = item
                show()
            return False

        def report_at(along_m, speed):
            lat, lon, heading = track.position(along_m)
            return report(lat, lon, heading, track.soc_at(along_m), along_m, speed)

        def see_the_car_at(along_m):
            """Sends the car standing at along_m and takes the session's update of that report: the
            first that reads back the charge reported there (a session sends one on every change
            of the car's values), then what follows within a moment (the report's GPS fix comes on
            a stream of its own). Waits ARRIVAL_WAIT_S at most, for a busy server. The session's
            place for the car need not be the polyline's end: it follows the odometer while that
            stays within 40 m of the GPS, and where it took up the odometer with a fix of another
            moment (the two streams arrive apart, more so on a busy machine) it stays that far off."""
            soc = report_at(along_m, 0.0)
            deadline = time.monotonic() + ARRIVAL_WAIT_S
            while time.monotonic() < deadline:
                if not pump(min(time.monotonic() + 0.05, deadline)):
                    return
                last = state["last"]
                if last is not None and last.current_soc_percent == soc:
                    pump(time.monotonic() + ARRIVAL_SETTLE_S)
                    return

        # Fixes at the report rate, or more often where the car would move over FIX_SPACING_M.
        fix_period = min(period, FIX_SPACING_M / (speed_ms * args.time_scale))
        left = args.leave_route_at is None
        next_fix = time.monotonic()
        while along < end:
            if not pump(next_fix):
                break
            if not left and along >= args.leave_route_at * 1000.0:
                left = True
                lat, lon, heading = track.position(along)
                off_lat, off_lon = offset(lat, lon, heading + 90.0, OFF_ROUTE_M)
                print(f"{clock.stamp(sim_s)} -- leaving the route at {vc.km(along)}: {OFF_ROUTE_M / 1000:.1f} km "
                      f"aside for {args.leave_route_for:g} s", flush=True)
                until = time.monotonic() + args.leave_route_for
                while time.monotonic() < until and state["ended"] is None:
                    report(off_lat, off_lon, heading, track.soc_at(along), along, 0.0)
                    pump(min(time.monotonic() + period, until))
                print(f"{clock.stamp(sim_s)} -- back on the route at {vc.km(along)}", flush=True)
                next_fix = time.monotonic()
                continue
            report_at(along, args.speed)
            # Driving until the next fix; a stop short of where the car leaves the route.
            target = along + speed_ms * fix_period * args.time_scale
            if not left:
                target = min(target, args.leave_route_at * 1000.0)
            target = min(target, end)
            sim_s += (target - along) / speed_ms
            along = target
            next_fix += fix_period
        if state["ended"] is None:
            see_the_car_at(end)
            show(force=True)
            if empty is None:
                print(f"{clock.stamp(sim_s)} -- at the destination", flush=True)
        ended = state["ended"]
        if isinstance(ended, Exception):
            print(f"{PROGRAM}: navigation stream ended: {ended.code().name}: {ended.details()}", file=sys.stderr)
            return 1
        if ended is END:
            print(f"{PROGRAM}: the server ended the navigation session", file=sys.stderr)
            return 1
        if empty is not None:
            print(f"{clock.stamp(sim_s)} -- battery empty at {vc.km(track.plan_m(end))}: the trip cannot be "
                  "completed as planned", flush=True)
        stub.StopNavigation(pb.StopNavigationRequest(), timeout=args.timeout)
        if empty is not None:
            print(f"Stopped: {vc.km(track.plan_m(end))} driven in {vc.duration(sim_s)} of trip time "
                  f"({clock.real():.1f} s real); navigation stopped", flush=True)
            return vc.EXIT_RUNS_EMPTY
        print(f"Arrived: {vc.km(track.length)} driven in {vc.duration(sim_s)} of trip time "
              f"({clock.real():.1f} s real); navigation stopped", flush=True)
        return 0
    except KeyboardInterrupt:
        try:
            stub.StopNavigation(pb.StopNavigationRequest(), timeout=5)
        except grpc.RpcError:
            pass
        print("\nStopped.", file=sys.stderr)
        return 130
    finally:
        if call is not None:
            call.cancel()
        node.stop()
        channel.close()


def main(argv=None):
    args = parse_args(argv)
    pb, pbg, nav_pb2, nav_pb2_grpc = vc.load_modules(args.modules, PROGRAM, navigation=True)
    try:
        return drive(args, pb, pbg, nav_pb2, nav_pb2_grpc)
    except OSError as e:
        print(f"{PROGRAM}: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
