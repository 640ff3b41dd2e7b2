#pragma once
// Writing whole files (the data tools write graph, overlay and charger files with it).

#include <cstdint>
#include <span>
#include <string>

#include "zephrun_routing/error.hpp"

namespace zephrun_routing {

// Writes `bytes` to a temporary file beside `path` and renames it over `path`, so a failed or
// interrupted write never leaves a half-written file under the final name.
Status write_file_atomically(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace zephrun_routing
