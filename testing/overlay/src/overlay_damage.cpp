/*
 * Damages an overlay file's bytes in memory: values go in through put, raw bytes through
 * overwrite_bytes, and the record helpers find their fields from OverlayFile's offsets.
 */
#include "velor_testing/overlay_damage.hpp"

#include <algorithm>

#include "../../src/damage_bytes.hpp"

namespace velor_testing {

void set_u32(OverlayFile& f, uint64_t offset, uint32_t v) { put(f.bytes, offset, v); }
void set_u64(OverlayFile& f, uint64_t offset, uint64_t v) { put(f.bytes, offset, v); }
void set_f32(OverlayFile& f, uint64_t offset, float v) { put(f.bytes, offset, v); }
void overwrite(OverlayFile& f, uint64_t offset, std::string_view data) { overwrite_bytes(f.bytes, offset, data); }
// Only shrinks: a length at or past the current size leaves the file unchanged.
void truncate(OverlayFile& f, uint64_t length) { f.bytes.resize(std::min<uint64_t>(length, f.bytes.size())); }
void append(OverlayFile& f, uint64_t count, uint8_t fill) { f.bytes.insert(f.bytes.end(), count, fill); }

void set_member_list(OverlayFile& f, uint32_t cluster, uint64_t offset, uint32_t count) {
  // The member count sits 8 bytes into the cluster record and the list offset 16 bytes in.
  set_u32(f, OverlayFile::cluster_record_offset(cluster) + 8, count);
  set_u64(f, OverlayFile::cluster_record_offset(cluster) + 16, offset);
}

void fill_padding(OverlayFile& f, uint8_t fill) {
  // Stops at the file's end, so a truncated file is not grown.
  for (uint64_t i = f.candidates_end; i < f.adjacency_offset && i < f.bytes.size(); ++i) f.bytes[i] = fill;
}

void set_adjacency_count(OverlayFile& f, uint32_t count) { set_u32(f, f.adjacency_offset, count); }


}  // namespace velor_testing
