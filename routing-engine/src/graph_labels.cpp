// Code tables and the string pools of road labels.

#include <array>

#include "graph_internal.hpp"
#include "zephrun_routing/utf8.hpp"

namespace zephrun_routing::graph {
namespace {

using binary::checked_add;

// Indexed by road-class code.
constexpr std::array<std::string_view, kRoadClassCount> kRoadClasses = {
    "motorway", "motorway_link", "trunk", "trunk_link", "primary", "primary_link", "secondary",
    "secondary_link", "tertiary", "tertiary_link", "unclassified", "residential", "service", "living_street"};

// Indexed by country code − 1 (which is also the country's bit).
constexpr std::array<std::string_view, kCountryCount> kCountries = {
    "AT", "BE", "CH", "CZ", "DE", "DK", "ES", "FI", "FR", "GB", "HR", "HU", "IE", "IT", "LU", "NL",
    "NO", "PL", "PT", "RO", "SE", "SI", "SK", "BA", "BG", "GR", "LT", "LV", "EE", "RS", "ME", "MK",
    "AL", "XK", "BY", "UA", "MD", "AD", "MC", "LI", "SM", "VA", "MT", "CY", "IS", "TR"};


// Indices are 1-based, and 0 means no label; string i spans offsets[i-1] to offsets[i], so for i =
// 2 the offsets at offsets_offset + 4 and + 8 are read.
std::optional<std::string_view> lookup(binary::Bytes file, const StringPool& pool, uint32_t i) {
  if (i == 0 || !pool.present || i > pool.count) return std::nullopt;
  // An overflowing position returns nothing instead of wrapping round.
  const auto end_at = checked_add(pool.offsets_offset, 4ull * i);
  if (!end_at || !file.fits(*end_at, 4)) return std::nullopt;
  const uint32_t end = binary::u32(file.at(*end_at));
  const uint32_t start = binary::u32(file.at(*end_at - 4));
  if (end < start) return std::nullopt;
  // Checks that the whole prefix of the data up to end lies in the file, which covers [start,
  // end).
  if (!file.fits(pool.data_offset, end)) return std::nullopt;
  const uint8_t* text = file.at(pool.data_offset + start);
  // Text that is not valid UTF-8 yields nothing rather than a view of bad bytes.
  if (!is_valid_utf8(text, end - start)) return std::nullopt;
  // The view points into the mapping and is valid only while the graph holds it.
  return std::string_view(reinterpret_cast<const char*>(text), end - start);
}

// The pool with `tag` at q, when its header, offsets and string bytes lie inside the file.
StringPool pool_at(binary::Bytes file, uint64_t q, uint32_t tag) {
  // A failing check returns this default pool, and only a pool that passes every check has present
  // set.
  StringPool pool;
  if (!file.fits(q, 8) || binary::u32(file.at(q)) != tag) return pool;
  const uint32_t count = binary::u32(file.at(q + 4));
  // An 8-byte tag and count are followed by count + 1 offsets, so the data starts at q + 12 +
  // 4·count; a count of 3 puts it at q + 24.
  const auto data = checked_add(q, 12 + 4ull * count);
  if (!data || *data > file.size) return pool;
  // The offset just before the data is the total length of the strings, and those bytes must lie
  // in the file.
  const uint32_t last = binary::u32(file.at(*data - 4));
  if (!file.fits(*data, last)) return pool;
  pool.present = true;
  pool.offsets_offset = q + 8;
  pool.data_offset = *data;
  pool.count = count;
  return pool;
}

// The next pool starts right after the last string byte; this is called only for pools that
// pool_at marked present.
uint64_t pool_end(binary::Bytes file, const StringPool& pool) {
  return pool.data_offset + binary::u32(file.at(pool.data_offset - 4));
}

}  // namespace

std::optional<std::string_view> road_class_name(uint8_t code) {
  if (code >= kRoadClasses.size()) return std::nullopt;
  return kRoadClasses[code];
}

// Country codes are 1-based, and 0 means no country.
std::optional<std::string_view> country_name(uint8_t code) {
  if (code == 0 || code > kCountries.size()) return std::nullopt;
  return kCountries[code - 1];
}

// Returns the table index, which is the code minus one; "DE" gives 4.
std::optional<uint32_t> country_code_to_bit(std::string_view code) {
  if (code.size() != 2) return std::nullopt;
  for (uint32_t i = 0; i < kCountries.size(); ++i)
    if (kCountries[i] == code) return i;
  return std::nullopt;
}

std::optional<uint64_t> GraphOpener::locate_string_pools(MappedGraph& g, uint64_t block_chain) {
  const binary::Bytes file = g.bytes_;
  const uint32_t n = g.node_count_;
  // The pools follow the MCCM block, whose header must be sound even when its bits go unused.
  const uint64_t mccm = binary::saturating_add(block_chain, binary::saturating_add(16 + 4ull * n, 8ull * g.edge_count_));
  // One bit per node, rounded up, so 10 nodes need 2 bytes.
  const uint32_t bitset_bytes = static_cast<uint32_t>((uint64_t{n} + 7) / 8);
  if (!file.fits(mccm, 12) || binary::u32(file.at(mccm)) != tag_u32(format::kMccmTag) || binary::u32(file.at(mccm + 4)) != n ||
      binary::u32(file.at(mccm + 8)) != bitset_bytes)
    return std::nullopt;
  uint64_t position = mccm + 12 + bitset_bytes;
  // Version 5 has no pools, so the chain ends right after the MCCM bitset.
  if (g.version_ < 6) return position;
  g.tref_ = pool_at(file, position, tag_u32(format::kTrefTag));
  // Without a sound TREF pool the later pools are not searched for.
  if (!g.tref_.present) return position;
  position = pool_end(file, g.tref_);
  if (g.version_ < 7) return position;
  // A pool that is missing leaves position unchanged, so the next tag is looked for at the same
  // place.
  for (auto [pool, tag] : {std::pair{&g.tnam_, tag_u32(format::kTnamTag)}, {&g.tdst_, tag_u32(format::kTdstTag)},
                           {&g.tjxr_, tag_u32(format::kTjxrTag)}}) {
    *pool = pool_at(file, position, tag);
    if (pool->present) position = pool_end(file, *pool);
  }
  return position;
}

std::optional<std::string_view> MappedGraph::ref_label_utf8(uint32_t idx) const { return lookup(bytes_, tref_, idx); }
std::optional<std::string_view> MappedGraph::name_label_utf8(uint32_t idx) const { return lookup(bytes_, tnam_, idx); }
std::optional<std::string_view> MappedGraph::dest_label_utf8(uint32_t idx) const { return lookup(bytes_, tdst_, idx); }
std::optional<std::string_view> MappedGraph::dest_ref_label_utf8(uint32_t idx) const {
  return lookup(bytes_, tdst_, idx);
}

std::optional<std::string_view> MappedGraph::node_exit_ref_label_utf8(uint32_t node) const {
  // Only version 7 node records carry an exit-ref index.
  if (version_ < 7 || node >= node_count_) return std::nullopt;
  const uint64_t at = nodes_offset_ + uint64_t{node} * node_record_size_ + format::node::kExitRef;
  if (!bytes_.fits(at, 4)) return std::nullopt;
  return lookup(bytes_, tjxr_, binary::u32(bytes_.at(at)));
}

}  // namespace zephrun_routing::graph
