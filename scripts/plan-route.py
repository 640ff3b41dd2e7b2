#!/usr/bin/python3
"""Asks a running velor-router-server for an EV route plan (PlanRouteV2) and prints it.

    scripts/plan-route.py 47.2380,9.5270 47.0667,9.5025 --soc 12
    scripts/plan-route.py 47.2380,9.5270 47.0667,9.5025 --waypoint 47.1410,9.5209 --geojson route.geojson
    scripts/plan-route.py 47.2380,9.5270 47.0667,9.5025 --simple

Places are latitude,longitude in degrees, south and west with a minus sign (-33.92,18.42). A
waypoint with ",charger" after it asks for a charge stop there. Without --soc (or with --soc 0)
the server starts from the car's state of charge as its compute node reports it, which is 0 %
until the first report. --simple asks the plain PlanRoute method instead: the route to the
destination after the server's freshness checks of the GPS fix and the CAN snapshot, whose ages
this script sends (--fix-age, --can-age, --without-can); a failed check is named in words.
Uses the Python modules that the build generates from the service schemas
(build/router-service/python; --modules or VELOR_PROTO_PYTHON_DIR elsewhere).

Exit status: 0 for a plan, 3 for a plan whose battery runs empty on the way (the trip cannot be
completed as planned; the plan is printed all the same), 1 when there is no plan (the server's
answer or a failed call), 2 for wrong options (before the server is asked).
"""

import argparse
import json
import os
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import velor_client as vc  # noqa: E402

PROGRAM = "plan-route"
# The precheck failures of PlanRoute in words. The limits are the server's (--gps-max-age-ms,
# --can-max-age-ms); this script knows only their defaults.
PRECHECK_WORDS = {
    "VelorRoutePrecheckGpsMissingOrStale":
        "the GPS fix is missing, older than the server's limit (120 s unless its --gps-max-age-ms says "
        "otherwise) or over 60 s in the future",
    "VelorRoutePrecheckCanStaleOrMissing":
        "the CAN snapshot time is missing, older than the server's limit (300 s unless its --can-max-age-ms "
        "says otherwise) or over 60 s in the future",
}
NOT_SIMPLE = ("soc", "capacity", "max_speed", "energy_scale", "uphill_factor", "downhill_factor", "geojson")


def parse_args(argv=None):
    parser = argparse.ArgumentParser(prog="plan-route.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    vc.add_route_arguments(parser)
    parser.add_argument("--soc", type=vc.percent, metavar="PERCENT",
                        help="state of charge at the start, 0 to 100 (default: the car's, from its compute node)")
    parser.add_argument("--capacity", type=vc.positive, metavar="KWH",
                        help="battery capacity (used when the server has no vehicle of its own)")
    parser.add_argument("--max-speed", type=vc.positive, metavar="KMH", help="speed cap of the energy simulation")
    parser.add_argument("--energy-scale", type=vc.positive, metavar="F", help="factor on every edge's energy")
    parser.add_argument("--uphill-factor", type=vc.positive, metavar="F", help="factor on the energy of climbs")
    parser.add_argument("--downhill-factor", type=vc.positive, metavar="F",
                        help="factor on the energy regained on descents")
    parser.add_argument("--avoid-tolls", type=vc.country, action="append", default=[], metavar="CC",
                        help="avoid toll roads in this country (two-letter code, repeatable)")
    parser.add_argument("--maneuvers", type=int, default=10, metavar="N", help="how many maneuvers to list (default 10)")
    parser.add_argument("--geojson", metavar="FILE", help="also write the route and its stops as GeoJSON")
    parser.add_argument("--simple", action="store_true",
                        help="ask PlanRoute (plain route with freshness checks) instead of PlanRouteV2")
    parser.add_argument("--fix-age", type=vc.finite, default=0.0, metavar="SECONDS",
                        help="--simple: age of the GPS fix sent (default 0)")
    parser.add_argument("--can-age", type=vc.finite, default=0.0, metavar="SECONDS",
                        help="--simple: age of the CAN snapshot sent (default 0)")
    parser.add_argument("--without-can", action="store_true", help="--simple: send no CAN snapshot time")
    vc.add_connection_arguments(parser)
    args = vc.parse_arguments(parser, argv)

    if args.maneuvers < 0:
        parser.error("--maneuvers must be 0 or more")
    if args.simple:
        given = [o for o in NOT_SIMPLE if getattr(args, o) is not None] + (["waypoint"] if args.waypoint else []) \
            + (["avoid_tolls"] if args.avoid_tolls else [])
        if given:
            parser.error("--simple plans a plain route to the destination: "
                         + ", ".join("--" + g.replace("_", "-") for g in given) + " not possible with it")
    elif args.without_can or args.fix_age or args.can_age:
        parser.error("--fix-age, --can-age and --without-can go with --simple")
    if not os.path.isdir(args.modules):
        parser.error(f"--modules: no such folder: {args.modules}")
    if args.geojson:
        folder = os.path.dirname(os.path.abspath(args.geojson))
        if os.path.isdir(args.geojson):
            parser.error(f"--geojson: {args.geojson} is a folder")
        if not os.path.isdir(folder):
            parser.error(f"--geojson: no such folder: {folder}")
        if not os.access(folder, os.W_OK):
            parser.error(f"--geojson: cannot write into {folder}")
    return args


def build_request(pb, args):
    request = vc.plan_request(pb, args.origin, args.destination, args.waypoint, args.soc)
    if args.capacity is not None:
        request.vehicle_config.battery_capacity_kwh = args.capacity
    if args.max_speed is not None:
        request.plan_max_speed_kmh = args.max_speed
    if args.energy_scale is not None:
        request.learned_energy_scale = args.energy_scale
    if args.uphill_factor is not None:
        request.learned_uphill_energy_factor = args.uphill_factor
    if args.downhill_factor is not None:
        request.learned_downhill_energy_factor = args.downhill_factor
    for code in args.avoid_tolls:
        request.toll_avoidance.avoid_tolls[code] = True
    return request


def simple_request(pb, args):
    now_ms = int(time.time() * 1000)
    request = pb.VelorEvRouteRequest()
    request.current_position.latitude, request.current_position.longitude = args.origin
    request.current_position.fix_time_unix_ms = now_ms - int(round(args.fix_age * 1000))
    w = request.waypoints.add()
    w.latitude, w.longitude = args.destination
    if not args.without_can:
        request.vehicle_can_snapshot_unix_ms = now_ms - int(round(args.can_age * 1000))
    return request


# ---- Printing ------------------------------------------------------------------------------------

def split_stops(r):
    """(driving time, stops on the way, stops at the destination). Each stop on the way ends a leg
    and its charging counts in the total time; a stop at the very end of the route is charged
    after arrival and is in neither the legs nor the total."""
    if not r.legs:
        return r.total_time_s, [], list(r.charge_stops)
    on_the_way = len(r.legs) - 1
    return sum(leg.time_s for leg in r.legs), list(r.charge_stops[:on_the_way]), list(r.charge_stops[on_the_way:])


def start_soc(r):
    if r.legs:
        return r.legs[0].departure_soc_percent
    return r.soc_profile[0].soc_percent if r.soc_profile else None


def print_plan(pb, r, args):
    driving_s, on_the_way, at_the_end = split_stops(r)
    headline = f"Route: {vc.km(r.total_distance_m)}, {vc.duration(r.total_time_s)}"
    if on_the_way:
        # Whole minutes that add up: the charging is what the rounded total leaves after driving.
        total_min = int(round(r.total_time_s / 60.0))
        driving_min = min(int(round(driving_s / 60.0)), total_min)
        headline += f" ({vc.minutes_text(driving_min)} driving + {vc.minutes_text(total_min - driving_min)} charging)"
    headline += f", {r.total_energy_wh / 1000.0:.2f} kWh"
    if at_the_end:
        headline += (f"; then {vc.duration(sum(s.charge_time_s for s in at_the_end))} charging at the destination")
    print(headline)

    start = start_soc(r)
    soc = f"State of charge: {start:.1f} % at the start, " if start is not None else "State of charge: "
    soc += f"{r.arrival_soc_percent:.1f} % on arrival"
    if at_the_end:
        soc += f", {at_the_end[-1].departure_soc_percent:.1f} % after charging there"
    print(soc)
    if not args.soc and start == 0.0:
        print("Note: the plan starts from 0 %: no --soc was given and the car's compute node has not reported a "
              "state of charge (yet).")

    stops = on_the_way + at_the_end
    if stops:
        print(f"\nCharge stops ({len(stops)}):")
        for n, s in enumerate(stops, start=1):
            who = " (requested)" if s.is_user_requested else ""
            where = " (at the destination, after arrival)" if n > len(on_the_way) else ""
            print(f"  {n}. {s.station_label or 'charger'} #{s.station_id}{who} after {vc.km(s.distance_along_m)}"
                  f"{where}, at {s.latitude:.5f},{s.longitude:.5f}")
            print(f"     {s.station_plug_display or 'plug unknown'}, charging at {s.station_plug_power_kw:.0f} kW: "
                  f"{s.arrival_soc_percent:.1f} % -> {s.departure_soc_percent:.1f} %, "
                  f"{s.charge_energy_kwh:.1f} kWh in {vc.duration(s.charge_time_s)}")
    else:
        print("\nNo charge stops.")

    if len(r.legs) > 1:
        print(f"\nLegs ({len(r.legs)}):")
        for n, leg in enumerate(r.legs, start=1):
            label = f" {leg.start_label} -> {leg.end_label}" if leg.start_label or leg.end_label else ""
            print(f"  {n}.{label} {vc.km(leg.distance_m)}, {vc.duration(leg.time_s)}, "
                  f"{leg.energy_wh / 1000.0:.2f} kWh, "
                  f"{leg.departure_soc_percent:.1f} % -> {leg.arrival_soc_percent:.1f} %")

    for via in r.via_waypoints:
        print(f"Via {via.label or 'waypoint'} after {vc.km(via.distance_along_m)}")

    if r.warnings:
        print("\nWarnings:")
        for w in r.warnings:
            print(f"  - {w}")

    if r.maneuvers and args.maneuvers > 0:
        shown = r.maneuvers[:args.maneuvers]
        print(f"\nManeuvers (first {len(shown)} of {len(r.maneuvers)}):")
        for m in shown:
            print(f"  {m.id:3d}. at {vc.km(m.distance_along_route_m):>8}  {vc.maneuver_text(pb, m)}")


def geojson(r, args):
    def point(lat, lon, properties):
        return {"type": "Feature", "geometry": {"type": "Point", "coordinates": [lon, lat]}, "properties": properties}

    features = [{
        "type": "Feature",
        "geometry": {"type": "LineString", "coordinates": [[p.longitude, p.latitude] for p in r.route_polyline]},
        "properties": {"kind": "route", "distance_m": r.total_distance_m, "time_s": r.total_time_s,
                       "energy_wh": r.total_energy_wh, "arrival_soc_percent": r.arrival_soc_percent,
                       "warnings": list(r.warnings)},
    }]
    features.append(point(*args.origin, {"kind": "origin"}))
    for n, (lat, lon, charger) in enumerate(args.waypoint, start=1):
        features.append(point(lat, lon, {"kind": "waypoint", "label": f"waypoint {n}", "charger": charger}))
    features.append(point(*args.destination, {"kind": "destination"}))
    for s in r.charge_stops:
        features.append(point(s.latitude, s.longitude, {
            "kind": "charge_stop", "label": s.station_label, "station_id": s.station_id,
            "distance_along_m": s.distance_along_m, "arrival_soc_percent": s.arrival_soc_percent,
            "departure_soc_percent": s.departure_soc_percent, "charge_time_s": s.charge_time_s,
            "charge_energy_kwh": s.charge_energy_kwh, "plug": s.station_plug_display,
            "power_kw": s.station_plug_power_kw, "requested": s.is_user_requested}))
    return {"type": "FeatureCollection", "features": features}


def failure_text(pb, r):
    """Why there is no plan: the server's message, a precheck failure in words with its name after them."""
    if r.precheck_failure:
        name = pb.VelorRoutePrecheckFailure.Name(r.precheck_failure) \
            if r.precheck_failure in pb.VelorRoutePrecheckFailure.values() else None
        if name in PRECHECK_WORDS:
            return f"precheck: {PRECHECK_WORDS[name]} [{name}]"
    return r.message


def print_simple(r):
    print(f"Route (PlanRoute): {vc.km(r.distance_m)}, {r.energy_wh / 1000.0:.2f} kWh, cost {r.route_cost:.1f}, "
          f"{len(r.osm_node_ids)} nodes")


def main(argv=None):
    args = parse_args(argv)
    pb, pbg = vc.load_modules(args.modules, PROGRAM)
    import grpc

    with grpc.insecure_channel(args.server) as channel:
        stub = pbg.VelorEvRoutingServiceStub(channel)
        try:
            if args.simple:
                r = stub.PlanRoute(simple_request(pb, args), timeout=args.timeout)
            else:
                r = stub.PlanRouteV2(build_request(pb, args), timeout=args.timeout)
        except grpc.RpcError as e:
            print(f"{PROGRAM}: {args.server}: {e.code().name}: {e.details()}", file=sys.stderr)
            return 1
    if not r.success:
        print(f"{PROGRAM}: no plan: {failure_text(pb, r)}", file=sys.stderr)
        for w in getattr(r, "warnings", []):
            print(f"  - {w}", file=sys.stderr)
        return 1
    if args.simple:
        print_simple(r)
        return 0
    print_plan(pb, r, args)
    if args.geojson:
        try:
            with open(args.geojson, "w") as f:
                json.dump(geojson(r, args), f)
                f.write("\n")
        except OSError as e:
            print(f"{PROGRAM}: cannot write {args.geojson}: {e.strerror}", file=sys.stderr)
            return 2
        print(f"\nGeoJSON written to {args.geojson}")
    return vc.EXIT_RUNS_EMPTY if vc.runs_empty(r) else 0


if __name__ == "__main__":
    sys.exit(main())
