/*
 * Test helpers that damage a built GraphFile in place by writing raw values at byte offsets.
 * Writes past the end grow the buffer with zero bytes, and truncate only ever shortens it. Block
 * helpers find their target through the file's recorded block offsets.
 */
#include "velor_testing/damage.hpp"

#include "damage_bytes.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace velor_testing {
void set_u8(GraphFile& f, uint64_t offset, uint8_t v) { put(f.bytes, offset, v); }
void set_u16(GraphFile& f, uint64_t offset, uint16_t v) { put(f.bytes, offset, v); }
void set_u32(GraphFile& f, uint64_t offset, uint32_t v) { put(f.bytes, offset, v); }
void set_u64(GraphFile& f, uint64_t offset, uint64_t v) { put(f.bytes, offset, v); }
void set_f32(GraphFile& f, uint64_t offset, float v) { put(f.bytes, offset, v); }
void overwrite(GraphFile& f, uint64_t offset, std::string_view data) { overwrite_bytes(f.bytes, offset, data); }
void truncate(GraphFile& f, uint64_t length) { f.bytes.resize(std::min<uint64_t>(length, f.bytes.size())); }
void set_restriction_payload_offset(GraphFile& f, uint64_t offset) {
  set_u64(f, zephrun_routing::graph::format::header::kRestrictionOffset, offset);
}
void set_block_tag(GraphFile& f, Block b, std::string_view four_bytes) {
  // A block offset of zero means the block was not written, so tagging it would hit the file
  // header instead.
  assert(f.block_offset(b) != 0 && four_bytes.size() == 4);
  overwrite(f, f.block_offset(b), four_bytes);
}
void set_block_u32(GraphFile& f, Block b, uint64_t field, uint32_t v) {
  assert(f.block_offset(b) != 0);
  set_u32(f, f.block_offset(b) + field, v);
}
// The RCSR block starts with a 4-byte tag and the node and edge counts, followed by N + 1 row
// offsets, so the last offset sits at 12 + 4 * N; with 3 nodes that is byte 24 of the block.
void set_rcsr_last_row_offset(GraphFile& f, uint32_t v) { set_block_u32(f, Block::kRcsr, 12 + 4ull * f.node_count, v); }


}  // namespace velor_testing
