/*
 * Loads the charger overlay by reading the file as UTF-8 text, then parsing it as JSON records,
 * wrapping each failure with a message that names the path.
 */
#include "routing_store/charger_overlay.hpp"

#include <utility>

#include "charger_overlay_reader.hpp"
#include "zephrun_routing/text_file.hpp"

namespace routing_store {

using zephrun_routing::Result;

Result<std::vector<ChargerOverlayRecord>> load_charger_overlay_records(const std::string& path) {
  Result<std::string> text = zephrun_routing::read_utf8_file(path);
  // A read failure returns here, so the parse message never covers an I/O error.
  if (!text.ok()) return std::move(text).error().context("Failed to read charger overlay records: " + path);
  return read_charger_overlay_json(*text).context("Failed to parse charger overlay records: " + path);
}

}  // namespace routing_store
