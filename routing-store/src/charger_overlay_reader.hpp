#pragma once
// The JSON reading behind load_charger_overlay_records, apart from the file.

#include <string_view>
#include <vector>

#include "routing_store/charger_overlay.hpp"
#include "zephrun_routing/error.hpp"

namespace routing_store {

// The records of a charger overlay text in text order, or the reader's message ending in
// " at line L column C".
zephrun_routing::Result<std::vector<ChargerOverlayRecord>> read_charger_overlay_json(std::string_view text);

}  // namespace routing_store
