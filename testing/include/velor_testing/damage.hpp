#pragma once
// Damaging written graph files on purpose, for the tests of the reader's checks.
// Writes past the end grow the file with zero bytes.

#include <cstdint>
#include <string_view>

#include "zephrun_routing/graph_writer.hpp"

namespace velor_testing {

using zephrun_routing::graph::Block;
using zephrun_routing::graph::GraphFile;

void set_u8(GraphFile& f, uint64_t offset, uint8_t v);
void set_u16(GraphFile& f, uint64_t offset, uint16_t v);
void set_u32(GraphFile& f, uint64_t offset, uint32_t v);
void set_u64(GraphFile& f, uint64_t offset, uint64_t v);
void set_f32(GraphFile& f, uint64_t offset, float v);
void overwrite(GraphFile& f, uint64_t offset, std::string_view data);
void truncate(GraphFile& f, uint64_t length);
void set_restriction_payload_offset(GraphFile& f, uint64_t offset);
void set_block_tag(GraphFile& f, Block b, std::string_view four_bytes);
// Overwrites the u32 at `field` bytes into the block (4 = the node/string count, 8 = the edge
// count of RCSR or the byte count of MCCM, ...).
void set_block_u32(GraphFile& f, Block b, uint64_t field, uint32_t v);
// The last row offset of the RCSR block (must equal E in a sound file).
void set_rcsr_last_row_offset(GraphFile& f, uint32_t v);

}  // namespace velor_testing
