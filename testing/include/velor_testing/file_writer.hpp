#pragma once
// Writing whole files for the data tools and fixtures.

#include <cstdint>
#include <span>
#include <string>

#include "zephrun_routing/error.hpp"

namespace velor_testing {

// Writes `bytes` to a temporary file beside `path` and renames it over `path`, so a failed or
// interrupted write never leaves a half-written file under the final name.
zephrun_routing::Status write_file_atomically(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace velor_testing
