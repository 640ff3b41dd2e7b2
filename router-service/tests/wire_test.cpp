/*
 * Checks the wire module's Protocol Buffers encoding and decoding against byte strings built by
 * hand with the wire_bytes helpers and compared as hex for readable failures. The encoding tests
 * fix which fields are left out, how wide integers become, how lists are packed and that fields
 * come out in field-number order. The decoding tests fix merging, presence, skipping of unknown
 * fields, map entries and truncation to the declared width. A table of malformed inputs fixes each
 * error text, including the field path listed innermost field first, and requires wire::check to
 * give the same text as decode_into. A seeded random test damages a full message many times, and a
 * last test round-trips the shared sample messages.
 */
#include <velor_router/nav_proto.hpp>
#include <velor_router/proto.hpp>
#include <velor_router/wire.hpp>

#include "sample_messages.hpp"
#include "wire_bytes.hpp"

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velor_router {
namespace {

using namespace testing::bytes;  // NOLINT: wire byte builders
using google::protobuf::Descriptor;
using google::protobuf::Message;

// Takes a mutable message only because the tests pass locals; it returns the encoded bytes
// unchanged from wire::encode.
std::string encoded(Message& m) { return wire::encode(m); }

// ---- Names on the wire ---------------------------------------------------------------------

TEST(WireNames, ServicesAndMethods) {
  const auto* routing = VelorEvRoutingService::service_full_name();
  EXPECT_STREQ(routing, "velor_router.VelorEvRoutingService");
  // Method order in the service descriptor is the proto declaration order, which the names array
  // below relies on.
  const google::protobuf::ServiceDescriptor& service = *PlanRouteRequest::descriptor()->file()->service(0);
  ASSERT_EQ(service.method_count(), 5);
  const char* names[] = {"PlanRoute", "PlanRouteV2", "StartNavigation", "UpdateWaypoints", "StopNavigation"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(service.method(i)->name(), names[i]);
    EXPECT_FALSE(service.method(i)->client_streaming());
    // Only index 2, StartNavigation, streams responses; every other method is unary.
    EXPECT_EQ(service.method(i)->server_streaming(), i == 2);
  }
  EXPECT_EQ(service.method(4)->output_type()->full_name(), "google.protobuf.Empty");
  EXPECT_STREQ(navigation::GpsService::service_full_name(), "navigation.GpsService");
  EXPECT_STREQ(navigation::VehicleTelemetryService::service_full_name(), "navigation.VehicleTelemetryService");
}

TEST(WireNames, PrecheckFailureTextIsTheEnumeratorName) {
  EXPECT_EQ(VelorRoutePrecheckFailure_Name(VelorRoutePrecheckCanStaleOrMissing), "VelorRoutePrecheckCanStaleOrMissing");
  EXPECT_EQ(VelorRoutePrecheckFailure_Name(VelorRoutePrecheckGpsMissingOrStale), "VelorRoutePrecheckGpsMissingOrStale");
}

// ---- Encoding ------------------------------------------------------------------------------

TEST(WireEncode, DefaultsAreNotWritten) {
  PlanRouteResponse failure;
  failure.set_message("no route");
  // Only the message field (field 2) is written; every other field holds its default and is left
  // out.
  EXPECT_EQ(to_hex(encoded(failure)), to_hex(record(2, "no route")));

  google::protobuf::Empty empty;
  EXPECT_EQ(encoded(empty), "");
  StopNavigationRequest stop;
  EXPECT_EQ(encoded(stop), "");
}

TEST(WireEncode, StreamRequestsAreNineBytesAtOneHertz) {
  navigation::StreamGpsRequest gps;
  gps.set_rate_hz(1.0);
  // Key 0x09 is field 1 with 64-bit wire type, followed by the eight little-endian bytes of the
  // double 1.0.
  EXPECT_EQ(to_hex(encoded(gps)), "09 00 00 00 00 00 00 f0 3f");
  navigation::StreamVehicleTelemetryRequest telemetry;
  telemetry.set_rate_hz(1.0);
  EXPECT_EQ(to_hex(encoded(telemetry)), "09 00 00 00 00 00 00 f0 3f");
  telemetry.set_rate_hz(0.0);
  // A rate of 0.0 is the default and is left out, so the request encodes to nothing.
  EXPECT_EQ(encoded(telemetry), "");
}

TEST(WireEncode, NegativeZeroIsOmittedAndNanWritten) {
  PlanRouteResponse r;
  r.set_total_distance_m(-0.0);
  r.add_maneuvers()->set_bearing_in_deg(-0.0f);
  r.mutable_maneuvers(0)->set_step_distance_m(-0.0);
  // The maneuver stays, as an empty record.
  const std::string bytes = encoded(r);
  // -0.0 on fields without presence counts as the default and is dropped, but the added maneuver
  // is still written as an empty field-17 record.
  EXPECT_EQ(to_hex(bytes), to_hex(record(17, "")));
  auto back = wire::decode<PlanRouteResponse>(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->total_distance_m(), 0.0);
  // What comes back is +0.0, since the sign was never on the wire.
  EXPECT_FALSE(std::signbit(back->total_distance_m()));

  r.set_total_distance_m(std::numeric_limits<double>::quiet_NaN());
  const std::string with_nan = encoded(r);
  // NaN is not equal to zero, so it is written (field 6) ahead of the maneuver record.
  EXPECT_EQ(to_hex(with_nan), to_hex(f64(6, std::numeric_limits<double>::quiet_NaN()) + record(17, "")));
  back = wire::decode<PlanRouteResponse>(with_nan);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(std::isnan(back->total_distance_m()));
}

TEST(WireEncode, NegativeZeroWithPresenceIsWritten) {
  VelorCurrentPosition p;
  p.set_latitude(-0.0);
  p.set_horizontal_accuracy_m(-0.0);
  // Key 0x21 is field 4 (horizontal_accuracy_m, which has presence) as a 64-bit value; the last
  // byte 0x80 is the sign bit of -0.0, while latitude without presence is dropped.
  EXPECT_EQ(to_hex(encoded(p)), "21 00 00 00 00 00 00 00 80");
}

TEST(WireEncode, NumericListsArePackedAndEmptyListsOmitted) {
  PlanRouteResponse r;
  for (int64_t id : {int64_t{1}, int64_t{-2}, int64_t{300}}) r.add_osm_node_ids(id);
  r.add_segment_max_speed_kmh(50);
  r.add_segment_max_speed_kmh(4294967295u);
  // 0x6a is field 13 packed with length 13: one byte for 1, ten for -2 and two (ac 02) for 300;
  // 0x92 0x01 is field 18 with length 6: one byte for 50 and five for 4294967295.
  EXPECT_EQ(to_hex(encoded(r)),
            "6a 0d 01 fe ff ff ff ff ff ff ff ff 01 ac 02 "
            "92 01 06 32 ff ff ff ff 0f");

  VelorEvRouteResponse v;
  v.add_osm_node_ids(7);
  // A single element is still written as a packed record: key 0x2a (field 5), length 1, value 7.
  EXPECT_EQ(to_hex(encoded(v)), "2a 01 07");
  v.clear_osm_node_ids();
  EXPECT_EQ(encoded(v), "");
}

TEST(WireEncode, NegativeEnumsTakeTenBytesAndDecodeBack) {
  PlanRouteResponse r;
  r.set_route_mode(static_cast<RouteMode>(-1));
  r.add_maneuvers()->set_kind(static_cast<ManeuverKind>(-2));
  const std::string bytes = encoded(r);
  // route_mode -1 is sign-extended to ten varint bytes after key 0x20; the maneuver record (key
  // 0x8a 0x01, field 17) has length 11: key 0x10 plus ten bytes for -2.
  EXPECT_EQ(to_hex(bytes), "20 ff ff ff ff ff ff ff ff ff 01 8a 01 0b 10 fe ff ff ff ff ff ff ff ff 01");
  auto back = wire::decode<PlanRouteResponse>(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->route_mode(), -1);
  EXPECT_EQ(back->maneuvers(0).kind(), -2);
}

TEST(WireEncode, IntegerWidths) {
  ManeuverInstruction m;
  m.set_id(4294967295u);  // uint32: zero-extended, five bytes
  EXPECT_EQ(to_hex(encoded(m)), "08 ff ff ff ff 0f");
  navigation::VehicleTelemetryUpdate t;
  t.set_can_status(-7);  // int32: sign-extended, ten bytes
  EXPECT_EQ(to_hex(encoded(t)), "18 f9 ff ff ff ff ff ff ff ff 01");
  ChargeStop c;
  c.set_station_id(-1);
  EXPECT_EQ(to_hex(encoded(c)), "20 ff ff ff ff ff ff ff ff ff 01");
}

TEST(WireEncode, EmptyNestedMessagesAndEmptyStringElementsAreWritten) {
  StartNavigationRequest start;
  start.mutable_initial_route();
  // mutable_initial_route marks the field present, so an empty nested message is written as key
  // 0x0a with length 0.
  EXPECT_EQ(to_hex(encoded(start)), "0a 00");

  PlanRouteResponse r;
  r.add_route_polyline();
  r.add_warnings("");
  // An empty repeated message element and an empty string element each keep their slot as a
  // zero-length record.
  EXPECT_EQ(to_hex(encoded(r)), to_hex(record(5, "") + record(14, "")));
  auto back = wire::decode<PlanRouteResponse>(encoded(r));
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->warnings_size(), 1);
  EXPECT_EQ(back->warnings(0), "");
  EXPECT_EQ(back->route_polyline_size(), 1);
}

TEST(WireEncode, NavigationUpdateFieldsInNumberOrder) {
  NavigationUpdate rerouting;
  rerouting.set_status(NAV_STATUS_REROUTING);
  rerouting.set_remaining_distance_m(1500.0);
  rerouting.set_current_soc_percent(55.5);
  rerouting.set_next_instruction("Re-routing");
  // Field 3, 4, 6 and the rest are unset here and omitted; status is written as the varint 2.
  EXPECT_EQ(to_hex(encoded(rerouting)),
            to_hex(num(1, 2) + f64(2, 1500.0) + f64(5, 55.5) + record(7, "Re-routing")));

  NavigationUpdate full;
  full.set_next_maneuver_id(7);
  full.add_upcoming_maneuvers();
  full.add_charge_stops();
  full.mutable_updated_route();
  full.set_distance_to_next_maneuver_m(120.0);
  full.set_next_instruction("Turn left");
  full.set_predicted_arrival_soc_percent(20.0);
  full.set_current_soc_percent(40.0);
  full.set_remaining_energy_wh(4000.0);
  full.set_remaining_time_s(600.0);
  full.set_remaining_distance_m(9000.0);
  full.set_status(NAV_STATUS_ON_ROUTE);
  // The setters run in reverse order but the bytes follow field numbers; field 9 is never set and
  // so is missing between 8 and 10.
  EXPECT_EQ(to_hex(encoded(full)),
            to_hex(num(1, 1) + f64(2, 9000.0) + f64(3, 600.0) + f64(4, 4000.0) + f64(5, 40.0) +
                   f64(6, 20.0) + record(7, "Turn left") + f64(8, 120.0) + record(10, "") + record(11, "") +
                   record(12, "") + num(13, 7)));
}

// ---- Decoding: what the result holds -------------------------------------------------------

TEST(WireDecode, EmptyBodyIsTheDefaultMessage) {
  auto plan = wire::decode<PlanRouteRequest>("");
  ASSERT_TRUE(plan.ok());
  EXPECT_FALSE(plan->has_current_position());
  EXPECT_FALSE(plan->has_destination());
  auto route = wire::decode<VelorEvRouteRequest>("");
  ASSERT_TRUE(route.ok());
  EXPECT_FALSE(route->has_current_position());
  EXPECT_FALSE(route->has_vehicle_can_snapshot_unix_ms());
}

TEST(WireDecode, LastScalarWinsAndOrderIsFree) {
  // Fields may arrive in any order, and a repeated scalar key overwrites the earlier value:
  // longitude ends as 9.5 and fix_time_unix_ms as 6.
  const std::string bytes = f64(2, 8.5) + f64(1, 47.0) + f64(2, 9.5) + num(3, 5) + num(3, 6);
  auto p = wire::decode<VelorCurrentPosition>(bytes);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->latitude(), 47.0);
  EXPECT_EQ(p->longitude(), 9.5);
  EXPECT_EQ(p->fix_time_unix_ms(), 6);
  EXPECT_FALSE(p->has_horizontal_accuracy_m());
}

TEST(WireDecode, OptionalScalarIsPresentEvenWhenZero) {
  // An explicit zero on a field with presence still sets has_, unlike the default-omitting encoder
  // side.
  auto sent = wire::decode<VelorEvRouteRequest>(num(3, 0));
  ASSERT_TRUE(sent.ok());
  EXPECT_TRUE(sent->has_vehicle_can_snapshot_unix_ms());
  EXPECT_EQ(sent->vehicle_can_snapshot_unix_ms(), 0);

  auto label = wire::decode<VelorWaypoint>(record(3, ""));
  ASSERT_TRUE(label.ok());
  EXPECT_TRUE(label->has_label());
}

TEST(WireDecode, RepeatedSingularMessageMerges) {
  // Two records for the singular destination field merge: the label from the first and the
  // coordinates from the second all survive.
  const std::string bytes = record(2, record(3, "Home")) + record(2, f64(1, 47.5) + f64(2, 8.25));
  auto r = wire::decode<PlanRouteRequest>(bytes);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->destination().label(), "Home");
  EXPECT_EQ(r->destination().latitude(), 47.5);
  EXPECT_EQ(r->destination().longitude(), 8.25);
  EXPECT_EQ(r->waypoints_size(), 0);

  auto gps = wire::decode<navigation::GpsUpdate>(record(1, f64(1, 1.5)) + record(1, f64(2, 2.5)));
  ASSERT_TRUE(gps.ok());
  EXPECT_EQ(gps->position().latitude(), 1.5);
  EXPECT_EQ(gps->position().longitude(), 2.5);
}

TEST(WireDecode, PackedAndUnpackedListsMix) {
  // osm_node_ids inside a handed-back route: packed, then one per record.
  const std::string route = record(13, varint(1) + varint(2)) + num(13, 3) + record(13, "") + num(13, 4);
  auto start = wire::decode<StartNavigationRequest>(record(1, route));
  ASSERT_TRUE(start.ok());
  ASSERT_TRUE(start->has_initial_route());
  EXPECT_EQ(std::vector<int64_t>(start->initial_route().osm_node_ids().begin(),
                                 start->initial_route().osm_node_ids().end()),
            (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST(WireDecode, TollMapEntries) {
  auto entry = [](std::string_view contents) { return record(1, contents); };
  // Each map entry is a record whose field 1 is the key and field 2 the value; a later entry with
  // the same key replaces the earlier one.
  const std::string tolls = entry(record(1, "DE") + num(2, 1)) + entry(record(1, "DE") + num(2, 0)) +
                            entry(num(2, 5) + num(9, 1) + record(1, "FR")) +  // value first, unknown field
                            entry(num(2, 1)) +                                // no key: ""
                            entry(record(1, "AT"));                            // no value: false
  auto r = wire::decode<PlanRouteRequest>(record(6, tolls));
  ASSERT_TRUE(r.ok());
  const auto& m = r->toll_avoidance().avoid_tolls();
  EXPECT_EQ(m.size(), 4u);
  EXPECT_FALSE(m.at("DE"));  // the second entry wins
  EXPECT_TRUE(m.at("FR"));
  // An entry with no key stores under the empty string; one with no value stores false; the value
  // 5 reads as true.
  EXPECT_TRUE(m.at(""));
  EXPECT_FALSE(m.at("AT"));

  auto swapped = wire::decode<PlanRouteRequest>(record(6, entry(record(1, "DE")) + entry(record(1, "DE") + num(2, 1))));
  ASSERT_TRUE(swapped.ok());
  EXPECT_TRUE(swapped->toll_avoidance().avoid_tolls().at("DE"));
}

TEST(WireDecode, ValuesKeepTheirWidth) {
  // satellite_count (field 6) is 32-bit, so 2^32 + 5 keeps only the low bits, 5; timestamp (field
  // 5) is 64-bit signed, so all ones reads as -1.
  auto gps = wire::decode<navigation::GpsUpdate>(num(6, (uint64_t{1} << 32) + 5) + num(5, ~uint64_t{0}));
  ASSERT_TRUE(gps.ok());
  EXPECT_EQ(gps->satellite_count(), 5u);
  EXPECT_EQ(gps->timestamp(), -1);

  auto waypoint = wire::decode<PlanRouteWaypoint>(num(4, 7));
  ASSERT_TRUE(waypoint.ok());
  EXPECT_EQ(waypoint->type(), 7);  // unknown enumeration values survive

  auto maneuver = wire::decode<ManeuverInstruction>(num(2, 12) + num(1, (uint64_t{3} << 32) + 9));
  ASSERT_TRUE(maneuver.ok());
  EXPECT_EQ(maneuver->kind(), 12);
  // id keeps the low 32 bits of 3·2^32 + 9, which is 9.
  EXPECT_EQ(maneuver->id(), 9u);

  auto bools = wire::decode<ChargeStop>(num(9, 2));
  ASSERT_TRUE(bools.ok());
  // Any nonzero varint for a bool field reads as true.
  EXPECT_TRUE(bools->is_user_requested());
}

TEST(WireDecode, UnknownFieldsOfEveryWireTypeAreSkippedAndDropped) {
  const std::string unknown = num(99, 12345) + f64(99, 1.0) + record(99, "anything") +
                              group(99, num(1, 1) + group(98, record(2, "x")) + f32(3, 2.0f)) + f32(99, 1.0f);
  // Unknown fields of every wire type, including nested groups, sit before, inside and after the
  // known fields.
  const std::string known = record(2, record(3, "Home") + unknown) + f64(7, 55.0);
  auto r = wire::decode<PlanRouteRequest>(unknown + known + unknown);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->destination().label(), "Home");
  EXPECT_EQ(r->initial_soc_percent(), 55.0);
  // Nothing of the unknown fields is kept: re-encoding gives the known fields alone.
  EXPECT_EQ(to_hex(encoded(*r)), to_hex(record(2, record(3, "Home")) + f64(7, 55.0)));

  // Messages with no declared fields still skip unknown content without error.
  EXPECT_TRUE(wire::decode<StopNavigationRequest>(unknown + num(1, 1)).ok());
  EXPECT_TRUE(wire::decode<google::protobuf::Empty>(unknown).ok());
}

TEST(WireDecode, NavigationRoutePresence) {
  // A zero-length record is enough to make the nested message present.
  auto present = wire::decode<StartNavigationRequest>(record(1, ""));
  ASSERT_TRUE(present.ok());
  EXPECT_TRUE(present->has_initial_route());
  auto missing = wire::decode<StartNavigationRequest>("");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_initial_route());

  auto no_position = wire::decode<navigation::GpsUpdate>(f64(2, 50.0));
  ASSERT_TRUE(no_position.ok());
  EXPECT_FALSE(no_position->has_position());
  auto origin = wire::decode<navigation::GpsUpdate>(record(1, ""));
  ASSERT_TRUE(origin.ok());
  EXPECT_TRUE(origin->has_position());
  EXPECT_EQ(origin->position().latitude(), 0.0);
}

TEST(WireDecode, TripMetersKeepWireOrder) {
  // Records of the repeated field 50 keep their wire order even when field 1 (source_ok) falls
  // between them; the empty record adds a default element.
  const std::string bytes = record(50, f64(2, 1.0)) + num(1, 1) + record(50, "") + record(50, f64(2, 3.0));
  auto t = wire::decode<navigation::VehicleTelemetryUpdate>(bytes);
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(t->esp32_trip_meters_size(), 3);
  EXPECT_EQ(t->esp32_trip_meters(0).distance_km(), 1.0);
  EXPECT_EQ(t->esp32_trip_meters(1).distance_km(), 0.0);
  EXPECT_EQ(t->esp32_trip_meters(2).distance_km(), 3.0);
  EXPECT_TRUE(t->source_ok());
}

// Valid but longer than libprotobuf reads: keys and lengths padded to six and ten bytes.
TEST(WireDecode, NonMinimalKeysAndLengths) {
  // 0x89 0x80 0x80 0x80 0x80 0x00 is the key 0x09 (field 1, 64-bit) padded with continuation
  // bytes; substr(1) drops f64's one-byte key.
  const std::string long_key_lat = hex("89 80 80 80 80 00") + f64(1, 47.0).substr(1);         // field 1, 64-bit
  // Key 0x1a is field 3 length-delimited, and the ten-byte varint still encodes the length 3 for
  // "Zoo".
  const std::string long_len_label = hex("1a 83 80 80 80 80 80 80 80 80 00") + "Zoo";        // field 3, "Zoo"
  const std::string destination = long_key_lat + long_len_label + num(99, 1);
  const std::string bytes = hex("12") + varint(destination.size()) + destination + f64(7, 20.0) + record(98, "x");
  auto r = wire::decode<PlanRouteRequest>(bytes);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->destination().latitude(), 47.0);
  EXPECT_EQ(r->destination().label(), "Zoo");
  EXPECT_EQ(r->initial_soc_percent(), 20.0);
  // Re-encoding writes keys and lengths in their shortest form and drops the unknown fields 99 and
  // 98.
  EXPECT_EQ(to_hex(encoded(*r)), to_hex(record(2, f64(1, 47.0) + record(3, "Zoo")) + f64(7, 20.0)));

  // The tenth byte of a varint may carry the 64th bit.
  auto gps = wire::decode<navigation::GpsUpdate>(hex("28 ff ff ff ff ff ff ff ff ff 01"));
  ASSERT_TRUE(gps.ok());
  EXPECT_EQ(gps->timestamp(), -1);
}

TEST(WireDecode, ErrorLeavesTheMessageCleared) {
  PlanRouteRequest r;
  r.set_initial_soc_percent(50.0);
  r.mutable_destination()->set_label("old");
  // 0x39 is field 7 (a double) with only one of its eight bytes present, so decoding fails.
  EXPECT_FALSE(wire::decode_into(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("\x39\x00"), 2), r).ok());
  // A size of 0 shows that the earlier soc and destination were cleared as well, not only left
  // half-written.
  EXPECT_EQ(r.ByteSizeLong(), 0u);
}

// ---- Decoding: errors ----------------------------------------------------------------------

std::string nested_groups(int depth, std::string_view innermost = "") {
  // Wraps the innermost bytes in `depth` start/end groups of field 99, innermost first.
  std::string g(innermost);
  for (int i = 0; i < depth; ++i) g = group(99, g);
  return g;
}

// One malformed input: the message type to decode it as, the bytes and the expected error text.
struct ErrorCase {
  const char* name;
  const Descriptor* type;
  std::string bytes;
  std::string expected;  // after "failed to decode Protobuf message: "; empty: decodes
};

// Descriptors select the message type per case, so the table can mix types and be decoded through
// the generated factory.
std::vector<ErrorCase> error_cases() {
  const Descriptor* plan_request = PlanRouteRequest::descriptor();
  const Descriptor* start = StartNavigationRequest::descriptor();
  const Descriptor* gps = navigation::GpsUpdate::descriptor();
  const Descriptor* telemetry = navigation::VehicleTelemetryUpdate::descriptor();
  const Descriptor* response = PlanRouteResponse::descriptor();
  const std::string not_utf8 = "invalid string value: data is not UTF-8 encoded";
  return {
      // Keys.
      {"field number 0", plan_request, hex("00"), "invalid tag value: 0"},
      {"field number 0, length-delimited", plan_request, hex("02 00"), "invalid tag value: 0"},
      {"wire type 6", plan_request, hex("0e"), "invalid wire type value: 6"},
      {"wire type 7 before field 0", plan_request, hex("07"), "invalid wire type value: 7"},
      {"key above 32 bits", plan_request, varint(uint64_t{1} << 32), "invalid key value: 4294967296"},
      {"largest key", plan_request, varint(0xFFFFFFF8ULL) + varint(0), ""},
      {"bad key inside a record", plan_request, record(2, hex("00")),
       "PlanRouteRequest.destination: invalid tag value: 0"},
      // Varints.
      {"varint cut off", gps, hex("28 80"), "GpsUpdate.timestamp: invalid varint"},
      {"key cut off", gps, hex("a8"), "invalid varint"},
      {"tenth byte above 1", gps, hex("28 ff ff ff ff ff ff ff ff ff 02"), "GpsUpdate.timestamp: invalid varint"},
      {"eleven bytes", gps, hex("28 80 80 80 80 80 80 80 80 80 80 00"), "GpsUpdate.timestamp: invalid varint"},
      // Wire types of declared fields.
      {"timestamp sent as a double", gps, f64(5, 1.0),
       "GpsUpdate.timestamp: invalid wire type: SixtyFourBit (expected Varint)"},
      {"latitude sent as a varint", gps, record(1, num(1, 1)),
       "Point.latitude: GpsUpdate.position: invalid wire type: Varint (expected SixtyFourBit)"},
      {"trip meter distance as 32-bit", telemetry, record(50, f32(2, 1.0f)),
       "Esp32TripMeter.distance_km: VehicleTelemetryUpdate.esp32_trip_meters: invalid wire type: ThirtyTwoBit "
       "(expected SixtyFourBit)"},
      {"bearing sent as a double", start, record(1, record(17, f64(11, 1.0))),
       "ManeuverInstruction.bearing_in_deg: PlanRouteResponse.maneuvers: StartNavigationRequest.initial_route: "
       "invalid wire type: SixtyFourBit (expected ThirtyTwoBit)"},
      {"message sent as a varint", gps, num(1, 0),
       "GpsUpdate.position: invalid wire type: Varint (expected LengthDelimited)"},
      {"string sent as a group", response, group(2, ""),
       "PlanRouteResponse.message: invalid wire type: StartGroup (expected LengthDelimited)"},
      {"declared field as end-group", plan_request, key(1, kEndGroup),
       "PlanRouteRequest.current_position: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"packed list as 64-bit", response, f64(13, 1.0),
       "PlanRouteResponse.osm_node_ids: invalid wire type: SixtyFourBit (expected Varint)"},
      {"map sent as a varint", plan_request, record(6, num(1, 1)),
       "TollAvoidance.avoid_tolls: PlanRouteRequest.toll_avoidance: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"map value sent as a string", plan_request, record(6, record(1, record(2, "yes"))),
       "TollAvoidance.avoid_tolls: PlanRouteRequest.toll_avoidance: invalid wire type: LengthDelimited "
       "(expected Varint)"},
      // UTF-8.
      {"destination label not UTF-8", plan_request, record(2, record(3, "Z\xfc" "rich")),
       "PlanRouteWaypoint.label: PlanRouteRequest.destination: " + not_utf8},
      {"route message not UTF-8", start, record(1, record(2, "\xc0\x80")),
       "PlanRouteResponse.message: StartNavigationRequest.initial_route: " + not_utf8},
      {"warning element not UTF-8", response, record(14, "ok") + record(14, "\xed\xa0\x80"),
       "PlanRouteResponse.warnings: " + not_utf8},
      {"map key not UTF-8", plan_request, record(6, record(1, record(1, "\xff"))),
       "TollAvoidance.avoid_tolls: PlanRouteRequest.toll_avoidance: " + not_utf8},
      {"unknown field need not be UTF-8", plan_request, record(99, "\xff"), ""},
      // Lengths.
      {"double cut off", gps, hex("11 00 00 00"), "GpsUpdate.speed_kmh: buffer underflow"},
      {"string past the end", response, hex("12 05 61 62"), "PlanRouteResponse.message: buffer underflow"},
      {"message past the end", gps, hex("0a 05 09"), "GpsUpdate.position: buffer underflow"},
      {"unknown record past the end", gps, hex("9a 06 03 00"), "buffer underflow"},
      {"unknown 32-bit cut off", gps, hex("9d 06 00 00"), "buffer underflow"},
      {"packed element past the list", response, hex("6a 01 ac 02"),
       "PlanRouteResponse.osm_node_ids: delimited length exceeded"},
      {"nested element past the record", response, hex("2a 02") + f64(1, 1.0),
       "PlanRouteResponse.route_polyline: delimited length exceeded"},
      {"nested element past the input", response, hex("2a 02 09 00 00"),
       "LatLon.latitude: PlanRouteResponse.route_polyline: buffer underflow"},
      // Groups.
      {"end group without a group", plan_request, key(99, kEndGroup), "unexpected end group tag"},
      {"end group of another number", plan_request, key(99, kStartGroup) + key(98, kEndGroup),
       "unexpected end group tag"},
      {"group never closed", plan_request, key(99, kStartGroup) + num(1, 1), "invalid varint"},
      // Nesting budget of 100.
      {"100 groups", gps, nested_groups(100), ""},
      {"101 groups", gps, nested_groups(101), "recursion limit reached"},
      {"a value inside the 100th group", gps, nested_groups(100, num(1, 1)), "recursion limit reached"},
      {"99 groups in a message", gps, record(1, nested_groups(99)), ""},
      {"100 groups in a message", gps, record(1, nested_groups(100)),
       "GpsUpdate.position: recursion limit reached"},
      {"98 groups in a map entry", plan_request, record(6, record(1, record(1, "DE") + nested_groups(98))), ""},
      {"99 groups in a map entry", plan_request, record(6, record(1, record(1, "DE") + nested_groups(99))),
       "TollAvoidance.avoid_tolls: PlanRouteRequest.toll_avoidance: recursion limit reached"},
      {"99 groups in a route point", start, record(1, record(5, nested_groups(99))),
       "PlanRouteResponse.route_polyline: StartNavigationRequest.initial_route: recursion limit reached"},
  };
}

TEST(WireDecode, ErrorTexts) {
  // Each case gets a fresh message from the generated factory, so no state carries over between
  // cases.
  for (const ErrorCase& c : error_cases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> message(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(c.type)->New());
    const std::span<const uint8_t> input(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    zephrun_routing::Status status = wire::decode_into(input, *message);
    // An empty expectation means the input must decode.
    if (c.expected.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().display();
      continue;
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().display(), std::string(wire::kDecodeErrorPrefix) + c.expected);
    // wire::check validates against the descriptor alone and must produce exactly the same text as
    // the full decode.
    EXPECT_EQ(wire::check(input, *c.type).error().display(), status.error().display());
  }
}

TEST(WireDecode, Utf8Validation) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The valid rows are boundary code points of each UTF-8 length; the invalid ones are overlong
  // forms, surrogates, code points above U+10FFFF, stray continuation bytes and cut-off sequences.
  const Case cases[] = {
      {"plain ascii text", true},  {"\xc2\x80", true},          {"\xdf\xbf", true},
      {"\xe0\xa0\x80", true},      {"\xed\x9f\xbf", true},      {"\xee\x80\x80", true},
      {"\xef\xbf\xbf", true},      {"\xf0\x90\x80\x80", true},  {"\xf4\x8f\xbf\xbf", true},
      {"\xc0\x80", false},         {"\xc1\xbf", false},         {"\xe0\x9f\xbf", false},
      {"\xed\xa0\x80", false},     {"\xed\xbf\xbf", false},     {"\xf0\x8f\xbf\xbf", false},
      {"\xf4\x90\x80\x80", false}, {"\xf5\x80\x80\x80", false}, {"\xff", false},
      {"\x80", false},             {"abcdefgh\xc2", false},     {"\xe2\x82", false},
      {"\xe2\x28\xa1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_hex(c.text));
    // The text goes into field 2, the message string, where UTF-8 is enforced.
    EXPECT_EQ(wire::decode<PlanRouteResponse>(record(2, c.text)).ok(), c.valid);
  }
  // An embedded NUL byte is valid UTF-8 and must be accepted.
  EXPECT_TRUE(wire::decode<PlanRouteResponse>(record(2, std::string("a\0b", 3))).ok());
}

// Damaged copies of a full message: the check never lets through what libprotobuf then rejects
// (decode would report the library's refusal), and never reads outside the input.
TEST(WireDecode, DamagedInputIsCheckedOrDecoded) {
  StartNavigationRequest start;
  *start.mutable_initial_route() = testing::sample_plan_route_response();
  const std::string good = encoded(start);
  // A fixed seed makes every run apply the same edits, so a failure can be reproduced from its
  // printed hex.
  std::mt19937 rng(20240611);
  int decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string bytes = good;
    // One to three edits per copy: overwrite a byte, flip one bit, insert a byte or truncate at
    // the position.
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % bytes.size();
      switch (rng() % 4) {
        case 0: bytes[at] = static_cast<char>(rng()); break;
        case 1: bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8))); break;
        case 2: bytes.insert(at, 1, static_cast<char>(rng())); break;
        default: bytes.resize(at); break;
      }
      // Truncating at position 0 would leave nothing to index next time, so the good bytes are
      // restored.
      if (bytes.empty()) bytes = good;
    }
    auto r = wire::decode<StartNavigationRequest>(bytes);
    if (r.ok()) {
      ++decoded;
    } else {
      // A decode failure must come from the module's own check, never from the library refusing
      // input the check let through.
      ASSERT_EQ(r.error().display().find("rejected by the Protocol Buffers library"), std::string::npos)
          << to_hex(bytes);
    }
  }
  // At least some damaged copies must still decode, or the test would only exercise rejection
  // paths.
  EXPECT_GT(decoded, 0);
}

TEST(WireDecode, SampleMessagesRoundTrip) {
  auto plan = testing::sample_plan_route_response();
  auto back = wire::decode<PlanRouteResponse>(encoded(plan));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(plan, *back));
  auto telemetry = testing::sample_vehicle_telemetry_update();
  auto t = wire::decode<navigation::VehicleTelemetryUpdate>(encoded(telemetry));
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(telemetry, *t));
}

}  // namespace
}  // namespace velor_router
