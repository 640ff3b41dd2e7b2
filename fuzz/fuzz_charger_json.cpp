// The charger overlay reader on arbitrary file contents.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "routing_store/charger_overlay.hpp"

namespace {
// Allocated once in LLVMFuzzerInitialize and rewritten with every input; a pointer so the atexit
// handler can delete it.
const velor_fuzz::ScratchFile* scratch = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velor_fuzz::quiet_logs();
  scratch = new velor_fuzz::ScratchFile("chargers.json");
  // Deleting at exit runs the destructor, which removes the file from the temporary folder.
  std::atexit([] { delete scratch; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto records = routing_store::load_charger_overlay_records(scratch->write(data, size));
  // Any refusal must carry a message; an empty one traps, which the fuzzer reports as a crash.
  if (!records && records.error().display().empty()) __builtin_trap();
  return 0;
}
