#!/usr/bin/python3
"""Round trip of the service messages through an independent implementation.

The C++ library encodes the sample messages (tests/sample_messages.hpp); the pure-Python protobuf
runtime, with modules generated from the same schemas, decodes them and compares every field with
the same samples built here. Python then encodes its own samples: the bytes must equal the C++
bytes, and the C++ library must decode them back to the sample.
"""

import argparse
import math
import os
import subprocess
import sys

# The pure-Python runtime, not the C++ one behind the default module: an independent decoder.
os.environ["PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION"] = "python"


def sample_plan_route_response(pb):
    r = pb.PlanRouteResponse()
    r.success = True
    r.message = "ok – Zürich"
    r.precheck_failure = pb.VelorRoutePrecheckGpsMissingOrStale
    r.route_mode = -3
    for lat, lon in [(47.376888, 8.541694), (0.0, 0.0), (-33.8688, 151.2093)]:
        p = r.route_polyline.add()
        p.latitude = lat
        p.longitude = lon
    r.total_distance_m = 123456.789
    r.total_time_s = 5025.5
    r.total_energy_wh = 18250.125
    r.arrival_soc_percent = 12.75

    leg = r.legs.add()
    leg.distance_m = 60000.5
    leg.time_s = 2400.25
    leg.energy_wh = 9000.0
    leg.departure_soc_percent = 80.0
    leg.arrival_soc_percent = 35.5
    leg.start_label = "Start"
    leg.end_label = "Ladepark Süd"
    r.legs.add()

    stop = r.charge_stops.add()
    stop.latitude = 47.1
    stop.longitude = 8.2
    stop.station_label = "Ionity Würenlos"
    stop.station_id = -9007199254740993
    stop.arrival_soc_percent = 10.5
    stop.departure_soc_percent = 80.25
    stop.charge_time_s = 1320.0
    stop.charge_energy_kwh = 42.5
    stop.is_user_requested = True
    stop.distance_along_m = 61000.0
    stop.station_plug_power_kw = 150.0
    stop.station_plug_display = "CCS 150 kW"
    r.charge_stops.add()

    for d, soc in [(0.0, 80.0), (61000.0, 10.5), (123456.789, 12.75)]:
        s = r.soc_profile.add()
        s.distance_m = d
        s.soc_percent = soc
    r.osm_node_ids.extend([1, -2, 9223372036854775807, 0, 300])
    r.warnings.extend(["charger waypoint is far from the route", "", "日本語"])
    for d, e in [(0.0, 408.5), (500.0, -12.25)]:
        s = r.elevation_profile.add()
        s.distance_m = d
        s.elevation_m = e
    r.elevation_profile.add()

    via = r.via_waypoints.add()
    via.label = "Via Baden"
    via.distance_along_m = 25000.0
    via.latitude = 47.4733
    via.longitude = 8.3059

    m = r.maneuvers.add()
    m.id = 1
    m.kind = pb.MANEUVER_ROUNDABOUT_ENTER
    m.distance_along_route_m = 350.5
    m.step_distance_m = 1200.25
    m.street_name = "Bahnhofstrasse"
    m.road_ref = "A1"
    m.destination = "Bern"
    m.destination_ref = "E25"
    m.exit_ref = "52"
    m.lanes = 3
    m.bearing_in_deg = 12.5
    m.bearing_out_deg = 271.25
    m.roundabout_exit_number = 2
    odd = r.maneuvers.add()
    odd.id = 4294967295
    odd.kind = -1
    r.maneuvers.add()

    r.segment_max_speed_kmh.extend([50, 0, 120, 4294967295])
    return r


def sample_vehicle_telemetry_update(nav):
    t = nav.VehicleTelemetryUpdate()
    values = dict(
        source_ok=True, received_at_unix_ms=1767225600123, can_status=-7, soc_percent=64.5,
        soc_internal_percent=66.25, pack_voltage_v=398.5, pack_current_a=-42.75, lv_12v_v=13.5,
        range_km=210.0, trip_energy_kwh=3.25, odometer_km=45123.5, odometer_fused_km=45123.625,
        vehicle_speed_kmh=88.5, is_charging=True, peak_regen_kw=60.5, peak_draw_kw=150.25,
        peak_charge_kw=77.0, trip_wh_per_km_from_start=165.5, trip_wh_per_km_from_reset=171.25,
        trip_distance_from_start_km=19.5, trip_distance_from_reset_km=1203.75,
        last_pack_voltage_ms=1767225600001, last_pack_current_ms=1767225600002, last_speed_ms=-1,
        can_timestamp_ms=1767225600100, total_consumed_kwh=8123.5, total_regen_kwh=1100.25,
        total_charged_kwh=7800.125, pack_usable_kwh_nominal=77.0,
        remaining_pack_energy_kwh_estimate=49.5, energy_to_full_kwh_estimate=27.5,
        estimated_charge_seconds_to_full=3600.5, estimated_charge_complete_unix_ms=1767229200000,
        pack_full_calibrated=True, pack_usable_kwh_effective=74.5, pack_usable_kwh_cap_config=75.0,
        pack_usable_kwh_vehicle_hint=76.25, ignition_on=True, headlights_dipped=True,
        headlights_high=True, left_indicator=True, right_indicator=True, doors_open=4294967295,
        ambient_outdoor_c=-5.5, bms_pack_max_c=31.5, bms_pack_min_c=27.25, bms_pack_mean_c=29.125,
        bms_coolant_in_c=24.0, instant_power_kw=-18.5)
    for name, value in values.items():
        setattr(t, name, value)
    a = t.esp32_trip_meters.add()
    a.is_set = True
    a.distance_km = 12.5
    a.net_energy_kwh = 2.25
    a.charged_delta_kwh = 0.5
    a.consumption_wh_per_km = 180.0
    t.esp32_trip_meters.add()
    c = t.esp32_trip_meters.add()
    c.distance_km = 1000.0
    c.consumption_wh_per_km = -1.5
    return t


def differences(expected, actual, path):
    """Every field of the schema compared one by one; returns the paths that differ."""
    out = []
    for field in expected.DESCRIPTOR.fields:
        where = f"{path}.{field.name}"
        want, got = getattr(expected, field.name), getattr(actual, field.name)
        is_message = field.type == field.TYPE_MESSAGE
        if field.label == field.LABEL_REPEATED:
            if len(want) != len(got):
                out.append(f"{where}: {len(got)} elements, expected {len(want)}")
                continue
            for i, (w, g) in enumerate(zip(want, got)):
                if is_message:
                    out += differences(w, g, f"{where}[{i}]")
                elif not same(w, g):
                    out.append(f"{where}[{i}]: {g!r}, expected {w!r}")
        elif is_message:
            if expected.HasField(field.name) != actual.HasField(field.name):
                out.append(f"{where}: presence {actual.HasField(field.name)}")
            elif expected.HasField(field.name):
                out += differences(want, got, where)
        elif not same(want, got):
            out.append(f"{where}: {got!r}, expected {want!r}")
    return out


def same(a, b):
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return a == b and type(a) is type(b)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--modules", required=True)
    parser.add_argument("--workdir", required=True)
    args = parser.parse_args()
    sys.path.insert(0, args.modules)
    from google.protobuf.internal import api_implementation
    import navigation_pb2 as nav
    import velor_router_pb2 as pb

    os.makedirs(args.workdir, exist_ok=True)
    subprocess.run([args.tool, "write", args.workdir], check=True)

    cases = [
        ("plan_route_response", sample_plan_route_response(pb), pb.PlanRouteResponse),
        ("vehicle_telemetry_update", sample_vehicle_telemetry_update(nav), nav.VehicleTelemetryUpdate),
    ]
    passed = failed = 0

    def verdict(ok, text):
        nonlocal passed, failed
        passed += ok
        failed += not ok
        print(("ok     " if ok else "FAILED ") + text)

    print(f"protobuf runtime: {api_implementation.Type()}")
    for name, sample, message_type in cases:
        with open(os.path.join(args.workdir, name + ".bin"), "rb") as f:
            cpp_bytes = f.read()
        decoded = message_type()
        decoded.ParseFromString(cpp_bytes)
        diffs = differences(sample, decoded, message_type.DESCRIPTOR.name)
        for d in diffs:
            print("  " + d)
        verdict(not diffs, f"{name}: C++ encoding decodes in Python to the sample")

        py_bytes = sample.SerializeToString()
        verdict(py_bytes == cpp_bytes, f"{name}: Python and C++ encodings are the same bytes")
        with open(os.path.join(args.workdir, name + ".py.bin"), "wb") as f:
            f.write(py_bytes)

    result = subprocess.run([args.tool, "read", args.workdir])
    verdict(result.returncode == 0, "C++ decodes the Python encodings to the samples")
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
