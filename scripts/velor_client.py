"""What scripts/plan-route.py and scripts/drive.py share: reading places, numbers and server
addresses from the command line, loading the Python modules that the build generates from the
service schemas, building a PlanRouteV2 request and putting durations and maneuvers into words."""

import argparse
import math
import os
import re
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_MODULES = os.environ.get("VELOR_PROTO_PYTHON_DIR", os.path.join(REPO, "build", "router-service", "python"))
DEFAULT_SERVER_PORT = 50052

# The plan's warning when the battery runs empty on the way, and the exit status for such a plan.
RUNS_EMPTY_WARNING = "State of charge falls below 0% at "
EXIT_RUNS_EMPTY = 3

# A place as the command line gives it: LAT,LON with an optional ",charger".
PLACE = re.compile(r"\s*[-+]?(\d+\.?\d*|\.\d+)\s*,\s*[-+]?(\d+\.?\d*|\.\d+)\s*(,\s*charger\s*)?", re.IGNORECASE)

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


# ---- Command-line values -------------------------------------------------------------------------

def lat_lon(text, allow_charger=False):
    """LAT,LON in degrees (with allow_charger also LAT,LON,charger): (lat, lon) or (lat, lon, charger)."""
    text = text.strip()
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
    if not (-90.0 <= lat <= 90.0 and -180.0 <= lon <= 180.0):  # also refuses nan
        raise argparse.ArgumentTypeError(f"out of range: {text!r}")
    return (lat, lon, charger) if allow_charger else (lat, lon)


def waypoint(text):
    return lat_lon(text, allow_charger=True)


def _number(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
    return value


def percent(text):
    """A state of charge: a number from 0 to 100."""
    value = _number(text)
    if not 0.0 <= value <= 100.0:
        raise argparse.ArgumentTypeError(f"a state of charge is 0 to 100 %, got {text!r}")
    return value


def positive(text):
    """A number above 0 (the server ignores 0 and below, so they are refused here)."""
    value = _number(text)
    if value <= 0.0:
        raise argparse.ArgumentTypeError(f"must be above 0, got {text!r}")
    return value


def finite(text):
    return _number(text)


def country(text):
    """A two-letter country code, upper-cased."""
    code = text.strip()
    if len(code) != 2 or not code.isascii() or not code.isalpha():
        raise argparse.ArgumentTypeError(f"expected a two-letter country code such as DE, got {text!r}")
    return code.upper()


def host_port(text, default_port):
    """HOST, HOST:PORT, [IPv6] or [IPv6]:PORT (an optional http:// in front) as "host:port" for gRPC;
    the port is default_port when the text has none."""
    address = text.strip()
    if address.startswith("http://"):
        address = address[len("http://"):].rstrip("/")
    port = None
    if address.startswith("["):
        end = address.find("]")
        if end < 0:
            raise argparse.ArgumentTypeError(f"expected HOST[:PORT], got {text!r}")
        host, rest = address[:end + 1], address[end + 1:]
        if rest:
            if not rest.startswith(":"):
                raise argparse.ArgumentTypeError(f"expected HOST[:PORT], got {text!r}")
            port = rest[1:]
    elif address.count(":") == 1:
        host, port = address.split(":")
    elif ":" in address:
        host = f"[{address}]"  # a bare IPv6 address
    else:
        host = address
    if not host or host == "[]":
        raise argparse.ArgumentTypeError(f"no host in {text!r}")
    if port is None:
        port = str(default_port)
    if not port.isdigit() or not 1 <= int(port) <= 65535:
        raise argparse.ArgumentTypeError(f"port must be 1 to 65535 in {text!r}")
    return f"{host}:{int(port)}"


def server_address(text):
    """The server's address; its port is 50052 when not given."""
    return host_port(text, DEFAULT_SERVER_PORT)


def parse_arguments(parser, argv=None):
    """parser.parse_args on argv (default: the command line) where places with a minus sign in
    front (-33.9,18.4) are values: argparse takes every other word that starts with "-" for an
    option, so they are handed on with a space in front, which lat_lon drops."""
    argv = sys.argv[1:] if argv is None else list(argv)
    return parser.parse_args([" " + a if a.startswith("-") and PLACE.fullmatch(a) else a for a in argv])


def add_route_arguments(parser):
    """Origin, destination and waypoints as both scripts take them."""
    parser.add_argument("origin", type=lat_lon, help="start as latitude,longitude (south and west with a minus "
                        "sign: -33.92,18.42)")
    parser.add_argument("destination", type=lat_lon, help="destination as latitude,longitude")
    parser.add_argument("--waypoint", type=waypoint, action="append", default=[], metavar="LAT,LON[,charger]",
                        help="intermediate stop, in travel order (repeatable); ',charger' asks for a charge stop there")


def add_connection_arguments(parser):
    parser.add_argument("--server", type=server_address, default=f"127.0.0.1:{DEFAULT_SERVER_PORT}",
                        metavar="HOST[:PORT]", help=f"the server's address (default 127.0.0.1:{DEFAULT_SERVER_PORT}; "
                        f"port {DEFAULT_SERVER_PORT} when not given)")
    parser.add_argument("--timeout", type=positive, default=60.0, metavar="SECONDS", help="call deadline (default 60)")
    parser.add_argument("--modules", default=DEFAULT_MODULES, metavar="DIR",
                        help=f"generated Python modules (default {DEFAULT_MODULES})")


# ---- Generated modules ---------------------------------------------------------------------------

def load_modules(directory, program, navigation=False):
    """The generated service modules (velor_router_pb2, _grpc; with navigation also navigation_pb2, _grpc)."""
    if not os.path.exists(os.path.join(directory, "velor_router_pb2.py")):
        sys.exit(f"{program}: no generated modules in {directory}: build first (scripts/run.sh) or give --modules")
    sys.path.insert(0, directory)
    import grpc  # noqa: F401  (Debian's python3-grpcio; imported here for a clear failure)
    import velor_router_pb2
    import velor_router_pb2_grpc
    modules = [velor_router_pb2, velor_router_pb2_grpc]
    if navigation:
        import navigation_pb2
        import navigation_pb2_grpc
        modules += [navigation_pb2, navigation_pb2_grpc]
    return modules


def plan_request(pb, origin, destination, waypoints, soc=None):
    """A PlanRouteRequest; soc None leaves the start state of charge to the server."""
    request = pb.PlanRouteRequest()
    request.current_position.latitude, request.current_position.longitude = origin
    request.destination.latitude, request.destination.longitude = destination
    request.destination.label = "destination"
    for n, (lat, lon, charger) in enumerate(waypoints, start=1):
        w = request.waypoints.add()
        w.latitude, w.longitude = lat, lon
        w.label = f"waypoint {n}"
        w.type = pb.WAYPOINT_TYPE_CHARGER if charger else pb.WAYPOINT_TYPE_VIA
    if soc is not None:
        request.initial_soc_percent = soc
    return request


def runs_empty(route):
    """Whether the plan says that the battery runs empty on the way."""
    return any(w.startswith(RUNS_EMPTY_WARNING) for w in route.warnings)


# ---- Words ---------------------------------------------------------------------------------------

def km(metres):
    return f"{metres / 1000.0:.1f} km"


def minutes_text(minutes):
    return f"{minutes // 60} h {minutes % 60:02d} min" if minutes >= 60 else f"{minutes} min"


def duration(seconds):
    return minutes_text(int(round(seconds / 60.0)))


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
