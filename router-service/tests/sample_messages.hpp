/*
 * Builds two sample messages, a route plan response and a vehicle telemetry update, for tests that
 * serialize a message and compare it with an independently built copy. Each function returns a
 * fresh message by value, so callers can change their copy without affecting others. The values
 * cover edge cases that a codec can get wrong: negative enumeration and id values, the largest
 * 64-bit and 32-bit integers, zero values, empty and non-ASCII strings, and repeated lists with an
 * all-default element in them. The functions need no setup and can be called in any order.
 */
#pragma once
// Fully populated sample messages for wire tests. tests/wire_roundtrip.py builds the same values
// independently: change both together.

#include <velor_router/nav_proto.hpp>
#include <velor_router/proto.hpp>

#include <cstdint>
#include <utility>

namespace velor_router::testing {

using DoublePair = std::pair<double, double>;

// Every field set, lists with several elements, an all-default element in each message list, an
// empty string in `warnings`, non-ASCII text, negative enumeration values and OSM ids.
inline PlanRouteResponse sample_plan_route_response() {
  PlanRouteResponse r;
  r.set_success(true);
  r.set_message("ok – Zürich");
  r.set_precheck_failure(VelorRoutePrecheckGpsMissingOrStale);
  // -3 matches none of the named route modes, so the sample carries a negative enumeration value
  // that the receiving side may not recognise.
  r.set_route_mode(static_cast<RouteMode>(-3));
  // The middle pair is all zeros, which gives the polyline its all-default element next to one
  // point north and one south of the equator.
  for (auto [lat, lon] : {DoublePair{47.376888, 8.541694}, DoublePair{0.0, 0.0}, DoublePair{-33.8688, 151.2093}}) {
    LatLon* p = r.add_route_polyline();
    p->set_latitude(lat);
    p->set_longitude(lon);
  }
  r.set_total_distance_m(123456.789);
  r.set_total_time_s(5025.5);
  r.set_total_energy_wh(18250.125);
  r.set_arrival_soc_percent(12.75);

  RouteLeg* leg = r.add_legs();
  leg->set_distance_m(60000.5);
  leg->set_time_s(2400.25);
  leg->set_energy_wh(9000.0);
  leg->set_departure_soc_percent(80.0);
  leg->set_arrival_soc_percent(35.5);
  leg->set_start_label("Start");
  leg->set_end_label("Ladepark Süd");
  r.add_legs();

  ChargeStop* stop = r.add_charge_stops();
  stop->set_latitude(47.1);
  stop->set_longitude(8.2);
  stop->set_station_label("Ionity Würenlos");
  stop->set_station_id(-9007199254740993);
  stop->set_arrival_soc_percent(10.5);
  stop->set_departure_soc_percent(80.25);
  stop->set_charge_time_s(1320.0);
  stop->set_charge_energy_kwh(42.5);
  stop->set_is_user_requested(true);
  stop->set_distance_along_m(61000.0);
  stop->set_station_plug_power_kw(150.0);
  stop->set_station_plug_display("CCS 150 kW");
  r.add_charge_stops();

  // The last sample's distance and charge level repeat the response's total distance and arrival
  // charge level, so the profile ends where the totals say.
  for (auto [d, soc] : {DoublePair{0.0, 80.0}, DoublePair{61000.0, 10.5}, DoublePair{123456.789, 12.75}}) {
    SocSample* s = r.add_soc_profile();
    s->set_distance_m(d);
    s->set_soc_percent(soc);
  }
  // The ids include a negative id, zero and the largest int64, so signed 64-bit encoding is
  // covered at both ends of its range.
  for (int64_t id : {int64_t{1}, int64_t{-2}, int64_t{9223372036854775807}, int64_t{0}, int64_t{300}}) {
    r.add_osm_node_ids(id);
  }
  r.add_warnings("charger waypoint is far from the route");
  r.add_warnings("");
  r.add_warnings("日本語");
  for (auto [d, e] : {DoublePair{0.0, 408.5}, DoublePair{500.0, -12.25}}) {
    ElevationSample* s = r.add_elevation_profile();
    s->set_distance_m(d);
    s->set_elevation_m(e);
  }
  r.add_elevation_profile();

  RouteViaWaypoint* via = r.add_via_waypoints();
  via->set_label("Via Baden");
  via->set_distance_along_m(25000.0);
  via->set_latitude(47.4733);
  via->set_longitude(8.3059);

  ManeuverInstruction* m = r.add_maneuvers();
  m->set_id(1);
  m->set_kind(MANEUVER_ROUNDABOUT_ENTER);
  m->set_distance_along_route_m(350.5);
  m->set_step_distance_m(1200.25);
  m->set_street_name("Bahnhofstrasse");
  m->set_road_ref("A1");
  m->set_destination("Bern");
  m->set_destination_ref("E25");
  m->set_exit_ref("52");
  m->set_lanes(3);
  m->set_bearing_in_deg(12.5f);
  m->set_bearing_out_deg(271.25f);
  m->set_roundabout_exit_number(2);
  // This maneuver sets only an id at the 32-bit unsigned maximum and a negative kind, so every
  // other field stays at its default.
  ManeuverInstruction* odd = r.add_maneuvers();
  odd->set_id(4294967295u);
  odd->set_kind(static_cast<ManeuverKind>(-1));
  r.add_maneuvers();

  // The speed list includes zero and the 32-bit unsigned maximum next to ordinary speeds.
  for (uint32_t s : {50u, 0u, 120u, 4294967295u}) r.add_segment_max_speed_kmh(s);
  return r;
}

// Fills every telemetry scalar field, with negative values where the sign matters (status,
// current, instant power, a timestamp) and the 32-bit unsigned maximum in the door field. It then
// adds three trip meters: one fully set, one left at its defaults, and one with only a distance
// and a negative consumption.
inline navigation::VehicleTelemetryUpdate sample_vehicle_telemetry_update() {
  navigation::VehicleTelemetryUpdate t;
  t.set_source_ok(true);
  t.set_received_at_unix_ms(1767225600123);
  t.set_can_status(-7);
  t.set_soc_percent(64.5);
  t.set_soc_internal_percent(66.25);
  t.set_pack_voltage_v(398.5);
  t.set_pack_current_a(-42.75);
  t.set_lv_12v_v(13.5);
  t.set_range_km(210.0);
  t.set_trip_energy_kwh(3.25);
  t.set_odometer_km(45123.5);
  t.set_odometer_fused_km(45123.625);
  t.set_vehicle_speed_kmh(88.5);
  t.set_is_charging(true);
  t.set_peak_regen_kw(60.5);
  t.set_peak_draw_kw(150.25);
  t.set_peak_charge_kw(77.0);
  t.set_trip_wh_per_km_from_start(165.5);
  t.set_trip_wh_per_km_from_reset(171.25);
  t.set_trip_distance_from_start_km(19.5);
  t.set_trip_distance_from_reset_km(1203.75);
  t.set_last_pack_voltage_ms(1767225600001);
  t.set_last_pack_current_ms(1767225600002);
  t.set_last_speed_ms(-1);
  t.set_can_timestamp_ms(1767225600100);
  t.set_total_consumed_kwh(8123.5);
  t.set_total_regen_kwh(1100.25);
  t.set_total_charged_kwh(7800.125);
  t.set_pack_usable_kwh_nominal(77.0);
  t.set_remaining_pack_energy_kwh_estimate(49.5);
  t.set_energy_to_full_kwh_estimate(27.5);
  t.set_estimated_charge_seconds_to_full(3600.5);
  t.set_estimated_charge_complete_unix_ms(1767229200000);
  t.set_pack_full_calibrated(true);
  t.set_pack_usable_kwh_effective(74.5);
  t.set_pack_usable_kwh_cap_config(75.0);
  t.set_pack_usable_kwh_vehicle_hint(76.25);
  t.set_ignition_on(true);
  t.set_headlights_dipped(true);
  t.set_headlights_high(true);
  t.set_left_indicator(true);
  t.set_right_indicator(true);
  t.set_doors_open(4294967295u);
  t.set_ambient_outdoor_c(-5.5);
  t.set_bms_pack_max_c(31.5);
  t.set_bms_pack_min_c(27.25);
  t.set_bms_pack_mean_c(29.125);
  t.set_bms_coolant_in_c(24.0);
  t.set_instant_power_kw(-18.5);
  // The three meters give the list a set element, a default element and a partly set element, in
  // that order.
  navigation::Esp32TripMeter* a = t.add_esp32_trip_meters();
  a->set_is_set(true);
  a->set_distance_km(12.5);
  a->set_net_energy_kwh(2.25);
  a->set_charged_delta_kwh(0.5);
  a->set_consumption_wh_per_km(180.0);
  t.add_esp32_trip_meters();
  navigation::Esp32TripMeter* c = t.add_esp32_trip_meters();
  c->set_distance_km(1000.0);
  c->set_consumption_wh_per_km(-1.5);
  return t;
}

}  // namespace velor_router::testing
