#!/usr/bin/python3
"""Asks a running velor-router-server for an EV route plan (PlanRouteV2) and prints it.

    scripts/plan-route.py 47.2380,9.5270 47.0667,9.5025 --soc 12
    scripts/plan-route.py 47.2380,9.5270 47.0667,9.5025 --waypoint 47.1410,9.5209 --geojson route.geojson

Places are latitude,longitude in degrees. A waypoint with ",charger" after it asks for a charge
stop there. Without --soc the server starts from the car's state of charge as its compute node
reports it. Uses the Python modules that the build generates from the service schemas
(build/router-service/python; --modules or VELOR_PROTO_PYTHON_DIR elsewhere).
"""

import argparse
import json
import os
import sys

sys.dont_write_bytecode = True

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_MODULES = os.environ.get("VELOR_PROTO_PYTHON_DIR", os.path.join(REPO, "build", "router-service", "python"))

MANEUVER_WORDS = {
    "MANEUVER_CONTINUE": "continue",
    "MANEUVER_TURN_LEFT": "turn left",
    "MANEUVER_TURN_RIGHT": "turn right",
    "MANEUVER_SLIGHT_LEFT": "bear left",
    "MANEUVER_SLIGHT_RIGHT": "bear right",
    "MANEUVER_SHARP_LEFT": "sharp left",
    "MANEUVER_SHARP_RIGHT": "sharp right",
    "MANEUVER_U_TURN": "make a U-turn",
    "MANEUVER_RAMP_ON": "take the ramp",
    "MANEUVER_RAMP_OFF": "take the exit",
    "MANEUVER_ROUNDABOUT_ENTER": "enter the roundabout",
    "MANEUVER_KEEP_LEFT": "keep left",
    "MANEUVER_KEEP_RIGHT": "keep right",
    "MANEUVER_ARRIVE": "arrive",
}


def lat_lon(text, allow_charger=False):
    parts = [p.strip() for p in text.split(",")]
    charger = False
    if allow_charger and len(parts) == 3 and parts[2].lower() == "charger":
        charger = True
        parts = parts[:2]
    if len(parts) != 2:
        suffix = "[,charger]" if allow_charger else ""
        raise argparse.ArgumentTypeError(f"expected latitude,longitude{suffix}, got {text!r}")
    try:
        lat, lon = float(parts[0]), float(parts[1])
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number in {text!r}") from None
    if not (-90.0 <= lat <= 90.0 and -180.0 <= lon <= 180.0):
        raise argparse.ArgumentTypeError(f"out of range: {text!r}")
    return (lat, lon, charger) if allow_charger else (lat, lon)


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("origin", type=lat_lon, help="start as latitude,longitude")
    parser.add_argument("destination", type=lat_lon, help="destination as latitude,longitude")
    parser.add_argument("--waypoint", type=lambda t: lat_lon(t, allow_charger=True), action="append", default=[],
                        metavar="LAT,LON[,charger]", help="intermediate stop, in travel order (repeatable)")
    parser.add_argument("--soc", type=float, default=0.0, metavar="PERCENT",
                        help="state of charge at the start (default: the car's, from its compute node)")
    parser.add_argument("--server", default="127.0.0.1:50052", metavar="HOST:PORT",
                        help="the server's address (default 127.0.0.1:50052)")
    parser.add_argument("--maneuvers", type=int, default=10, metavar="N", help="how many maneuvers to list (default 10)")
    parser.add_argument("--geojson", metavar="FILE", help="also write the route and its stops as GeoJSON")
    parser.add_argument("--timeout", type=float, default=60.0, metavar="SECONDS", help="call deadline (default 60)")
    parser.add_argument("--modules", default=DEFAULT_MODULES, metavar="DIR",
                        help=f"generated Python modules (default {DEFAULT_MODULES})")
    return parser.parse_args()


def load_modules(directory):
    if not os.path.exists(os.path.join(directory, "velor_router_pb2.py")):
        sys.exit(f"plan-route: no generated modules in {directory}: build first (scripts/run.sh) or give --modules")
    sys.path.insert(0, directory)
    import grpc  # noqa: F401  (Debian's python3-grpcio; checked here for a clear message)
    import velor_router_pb2
    import velor_router_pb2_grpc
    return velor_router_pb2, velor_router_pb2_grpc


def build_request(pb, args):
    request = pb.PlanRouteRequest()
    request.current_position.latitude, request.current_position.longitude = args.origin
    request.destination.latitude, request.destination.longitude = args.destination
    request.destination.label = "destination"
    for n, (lat, lon, charger) in enumerate(args.waypoint, start=1):
        w = request.waypoints.add()
        w.latitude, w.longitude = lat, lon
        w.label = f"waypoint {n}"
        w.type = pb.WAYPOINT_TYPE_CHARGER if charger else pb.WAYPOINT_TYPE_VIA
    request.initial_soc_percent = args.soc
    return request


# ---- Printing ------------------------------------------------------------------------------------

def km(metres):
    return f"{metres / 1000.0:.1f} km"


def duration(seconds):
    minutes = int(round(seconds / 60.0))
    return f"{minutes // 60} h {minutes % 60:02d} min" if minutes >= 60 else f"{minutes} min"


def maneuver_text(pb, m):
    kind = pb.ManeuverKind.Name(m.kind) if m.kind in pb.ManeuverKind.values() else "MANEUVER_UNSPECIFIED"
    words = MANEUVER_WORDS.get(kind, "go on")
    if kind == "MANEUVER_ROUNDABOUT_ENTER" and m.roundabout_exit_number:
        words += f", take exit {m.roundabout_exit_number}"
    road = " ".join(x for x in (m.road_ref, m.street_name) if x)
    if road:
        words += f" onto {road}" if kind != "MANEUVER_ARRIVE" else f" at {road}"
    toward = " ".join(x for x in (m.destination_ref, m.destination) if x)
    if toward:
        words += f" toward {toward}"
    if m.exit_ref:
        words += f" (exit {m.exit_ref})"
    return words


def print_plan(pb, r, max_maneuvers):
    charging_s = sum(s.charge_time_s for s in r.charge_stops)
    driving_s = r.total_time_s - charging_s
    print(f"Route: {km(r.total_distance_m)}, {duration(r.total_time_s)}"
          + (f" ({duration(driving_s)} driving + {duration(charging_s)} charging)" if r.charge_stops else "")
          + f", {r.total_energy_wh / 1000.0:.2f} kWh")
    if r.legs:
        print(f"State of charge: {r.legs[0].departure_soc_percent:.1f} % at the start, "
              f"{r.arrival_soc_percent:.1f} % on arrival")
    else:
        print(f"State of charge on arrival: {r.arrival_soc_percent:.1f} %")

    if r.charge_stops:
        print(f"\nCharge stops ({len(r.charge_stops)}):")
        for n, s in enumerate(r.charge_stops, start=1):
            who = " (requested)" if s.is_user_requested else ""
            print(f"  {n}. {s.station_label or 'charger'} #{s.station_id}{who} after {km(s.distance_along_m)}, "
                  f"at {s.latitude:.5f},{s.longitude:.5f}")
            print(f"     {s.station_plug_display or 'plug unknown'}, charging at {s.station_plug_power_kw:.0f} kW: "
                  f"{s.arrival_soc_percent:.1f} % -> {s.departure_soc_percent:.1f} %, "
                  f"{s.charge_energy_kwh:.1f} kWh in {duration(s.charge_time_s)}")
    else:
        print("\nNo charge stops.")

    if len(r.legs) > 1:
        print(f"\nLegs ({len(r.legs)}):")
        for n, leg in enumerate(r.legs, start=1):
            label = f" {leg.start_label} -> {leg.end_label}" if leg.start_label or leg.end_label else ""
            print(f"  {n}.{label} {km(leg.distance_m)}, {duration(leg.time_s)}, {leg.energy_wh / 1000.0:.2f} kWh, "
                  f"{leg.departure_soc_percent:.1f} % -> {leg.arrival_soc_percent:.1f} %")

    for via in r.via_waypoints:
        print(f"Via {via.label or 'waypoint'} after {km(via.distance_along_m)}")

    if r.warnings:
        print("\nWarnings:")
        for w in r.warnings:
            print(f"  - {w}")

    if r.maneuvers and max_maneuvers > 0:
        shown = r.maneuvers[:max_maneuvers]
        print(f"\nManeuvers (first {len(shown)} of {len(r.maneuvers)}):")
        for m in shown:
            print(f"  {m.id:3d}. at {km(m.distance_along_route_m):>8}  {maneuver_text(pb, m)}")


def geojson(pb, r, args):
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


def main():
    args = parse_args()
    pb, pbg = load_modules(args.modules)
    import grpc

    with grpc.insecure_channel(args.server) as channel:
        try:
            r = pbg.VelorEvRoutingServiceStub(channel).PlanRouteV2(build_request(pb, args), timeout=args.timeout)
        except grpc.RpcError as e:
            print(f"plan-route: {args.server}: {e.code().name}: {e.details()}", file=sys.stderr)
            return 1
    if not r.success:
        print(f"plan-route: no plan: {r.message}", file=sys.stderr)
        for w in r.warnings:
            print(f"  - {w}", file=sys.stderr)
        return 1
    print_plan(pb, r, args.maneuvers)
    if args.geojson:
        with open(args.geojson, "w") as f:
            json.dump(geojson(pb, r, args), f)
            f.write("\n")
        print(f"\nGeoJSON written to {args.geojson}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
