// The C++ side of the Python round trip (tests/wire_roundtrip.py):
//   wire_roundtrip_tool write DIR   encodes the sample messages into DIR/<name>.bin
//   wire_roundtrip_tool read DIR    decodes DIR/<name>.py.bin (written by Python) and compares
//                                   every field with the sample; exit status 1 on any difference
#include "sample_messages.hpp"

#include <velor_router/wire.hpp>

#include <google/protobuf/util/message_differencer.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

using velor_router::testing::sample_plan_route_response;
using velor_router::testing::sample_vehicle_telemetry_update;

// Returns the stream's state after the write, so a file that could not be opened or fully written
// gives false.
bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

// Reads the whole file as raw bytes; false only when the file cannot be opened.
bool read_file(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Reads DIR/name.py.bin, decodes it as M and compares every field with the sample, printing a diff
// on mismatch.
template <class M>
bool compare(const std::string& dir, const std::string& name, const M& expected) {
  std::string bytes;
  if (!read_file(dir + "/" + name + ".py.bin", bytes)) {
    std::fprintf(stderr, "%s: cannot read %s.py.bin\n", name.c_str(), name.c_str());
    return false;
  }
  auto decoded = velor_router::wire::decode<M>(bytes);
  if (!decoded) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), decoded.error().display().c_str());
    return false;
  }
  google::protobuf::util::MessageDifferencer differencer;
  std::string report;
  // The report target has to be set before Compare so that the differences end up in `report`.
  differencer.ReportDifferencesToString(&report);
  if (!differencer.Compare(expected, *decoded)) {
    std::fprintf(stderr, "%s differs from the sample:\n%s", name.c_str(), report.c_str());
    return false;
  }
  std::printf("%s: Python encoding decodes to the sample\n", name.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s write|read DIR\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1], dir = argv[2];
  auto plan = sample_plan_route_response();
  auto telemetry = sample_vehicle_telemetry_update();
  if (mode == "write") {
    // The && stops after the first failed write, so the second file is not attempted then.
    bool ok = write_file(dir + "/plan_route_response.bin", velor_router::wire::encode(plan)) &&
              write_file(dir + "/vehicle_telemetry_update.bin", velor_router::wire::encode(telemetry));
    return ok ? 0 : 1;
  }
  if (mode == "read") {
    bool ok = compare(dir, "plan_route_response", plan);
    // compare runs before `&& ok`, so the second message is checked and reported even when the
    // first one failed.
    ok = compare(dir, "vehicle_telemetry_update", telemetry) && ok;
    return ok ? 0 : 1;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
