#pragma once
// Damaging written spine overlay files on purpose, for the tests of the reader's checks.
// Writes past the end grow the file with zero bytes.

#include <cstdint>
#include <string_view>

#include "spine_overlay/overlay_writer.hpp"

namespace velor_testing {

using spine_overlay::overlay::OverlayFile;

void set_u32(OverlayFile& f, uint64_t offset, uint32_t v);
void set_u64(OverlayFile& f, uint64_t offset, uint64_t v);
void set_f32(OverlayFile& f, uint64_t offset, float v);
void overwrite(OverlayFile& f, uint64_t offset, std::string_view data);
void truncate(OverlayFile& f, uint64_t length);
// Appends `count` bytes of value `fill` at the end.
void append(OverlayFile& f, uint64_t count, uint8_t fill = 0);
// Rewrites a cluster record's member count and member-list offset.
void set_member_list(OverlayFile& f, uint32_t cluster, uint64_t offset, uint32_t count);
// Fills the bytes between the candidate table and the macro adjacency.
void fill_padding(OverlayFile& f, uint8_t fill);
// Rewrites the cluster count at the start of the macro adjacency.
void set_adjacency_count(OverlayFile& f, uint32_t count);

}  // namespace velor_testing
