// Turn restrictions: loaded from the restriction payload at open, sorted for binary search.

#include <algorithm>

#include <fmt/format.h>

#include "graph_internal.hpp"

namespace zephrun_routing::graph {

// Reads the restriction payload whose offset, pair count and triple count come from the header,
// and fills restriction_pairs_ and restriction_triples_. Every problem only logs a warning;
// whatever was read before the problem is kept.
void GraphOpener::load_restrictions(MappedGraph& g, const std::string& path, uint64_t base_end) {
  const binary::Bytes file = g.bytes_;
  const uint64_t off = binary::u64(file.at(format::header::kRestrictionOffset));
  const uint32_t header_pairs = binary::u32(file.at(format::header::kPairCount));
  const uint32_t header_triples = binary::u32(file.at(format::header::kTripleCount));
  spdlog::logger& log = graph_log();

  // The payload must start at or after the end of the base sections and inside the file; otherwise
  // nothing is read at all.
  if (!(base_end <= off && off < file.size)) {
    log.warn("{}", fmt::format("V3 graph {}: restriction_payload_offset {} invalid (base_file_end={}, len={}); "
                               "header lists {} pairs + {} triples \u2014 turn restrictions were NOT loaded "
                               "(routing behaves like unrestricted)",
                               path, off, base_end, file.size, header_pairs, header_triples));
    return;
  }

  // off < size, so the cursor arithmetic below cannot pass 64 bits.
  uint64_t cursor = off;
  // Layout: a u32 pair count, 8-byte (u32, u32) pairs, then a u32 triple count and 24-byte (i64,
  // i64, i64) triples. A missing count stops the load silently; a truncated list warns and leaves
  // that list and every later one empty.
  auto load_lists = [&] {
    if (!file.fits(cursor, 4)) return;
    const uint32_t pairs = binary::u32(file.at(cursor));
    cursor += 4;
    // The byte length is computed in 64 bits, so even a count of 0xffffffff cannot wrap before
    // fits rejects it.
    if (!file.fits(cursor, 8ull * pairs)) {
      log.warn("{}", fmt::format("V3 graph {}: restriction pairs truncated at offset {} (expected {} bytes past count)",
                                 path, cursor, 8ull * pairs));
      return;
    }
    g.restriction_pairs_.resize(pairs);
    for (uint32_t i = 0; i < pairs; ++i, cursor += 8)
      g.restriction_pairs_[i] = {binary::u32(file.at(cursor)), binary::u32(file.at(cursor + 4))};

    if (!file.fits(cursor, 4)) return;
    const uint32_t triples = binary::u32(file.at(cursor));
    cursor += 4;
    if (!file.fits(cursor, 24ull * triples)) {
      log.warn("{}",
               fmt::format("V3 graph {}: restriction triples truncated at offset {} (expected {} bytes past count)",
                           path, cursor, 24ull * triples));
      return;
    }
    g.restriction_triples_.resize(triples);
    for (uint32_t i = 0; i < triples; ++i, cursor += 24)
      g.restriction_triples_[i] = {binary::i64(file.at(cursor)), binary::i64(file.at(cursor + 8)),
                                   binary::i64(file.at(cursor + 16))};
  };
  load_lists();

  // A mismatch is only reported; the lists as loaded stay in use.
  if (g.restriction_pairs_.size() != header_pairs || g.restriction_triples_.size() != header_triples) {
    log.warn("{}", fmt::format("V3 graph {}: restriction payload/header mismatch \u2014 loaded {} pairs + {} triples "
                               "vs header {} + {} (file may be corrupt or from an incompatible writer)",
                               path, g.restriction_pairs_.size(), g.restriction_triples_.size(), header_pairs,
                               header_triples));
  }
  // Pairs compare unsigned, triples signed: the member types' own order.
  std::sort(g.restriction_pairs_.begin(), g.restriction_pairs_.end());
  // Both sorts are required: the binary searches below give wrong answers on unsorted vectors.
  std::sort(g.restriction_triples_.begin(), g.restriction_triples_.end());
}

// Exact-match lookup of the (from_edge, to_edge) pair in logarithmic time.
bool MappedGraph::has_restriction_pair(uint32_t from_edge, uint32_t to_edge) const {
  return std::binary_search(restriction_pairs_.begin(), restriction_pairs_.end(), RestrictionPair{from_edge, to_edge});
}

// Exact-match lookup of the signed (a, b, c) triple in logarithmic time.
bool MappedGraph::has_restriction_triple(int64_t a, int64_t b, int64_t c) const {
  return std::binary_search(restriction_triples_.begin(), restriction_triples_.end(), RestrictionTriple{a, b, c});
}

}  // namespace zephrun_routing::graph
