/*
 * Serialises an OverlayDef into the byte layout SpineOverlay::open reads back: header, cluster
 * records, member lists, portal records, candidate records, zero padding to a multiple of 8, then
 * the macro adjacency. build_overlay appends every section through one ByteSink into
 * OverlayFile::bytes and records each section's offset from the sink's size as it goes, so the
 * sections must be written in this order. save and write_overlay_file then write those bytes to a
 * path.
 */
#include "spine_overlay/overlay_writer.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "spine_overlay/overlay.hpp"
#include "zephrun_routing/file_write.hpp"

namespace spine_overlay::overlay {
namespace {

// Appends to a vector the caller owns; the sink keeps only a reference, so the vector must outlive
// it.
class ByteSink {
 public:
  explicit ByteSink(std::vector<uint8_t>& out) : out_(out) {}
  template <class T>
  void put(T v) {
    // memcpy takes the value's bytes as they are in memory, so values are stored in the host's
    // byte order and floats keep their exact bits.
    uint8_t raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));
    out_.insert(out_.end(), raw, raw + sizeof(T));
  }
  void zeros(uint64_t n) { out_.insert(out_.end(), n, 0); }
  uint64_t size() const { return out_.size(); }

 private:
  std::vector<uint8_t>& out_;
};

void write_header(ByteSink& out, const OverlayDef& def) {
  out.put<uint32_t>(kMagic);
  out.put<uint32_t>(def.version);
  out.put<uint32_t>(def.node_count);
  out.put<uint32_t>(def.edge_count);
  out.put<uint32_t>(0);
  out.put<uint32_t>(static_cast<uint32_t>(def.clusters.size()));
  out.put<uint32_t>(static_cast<uint32_t>(def.portals.size()));
  out.put<uint32_t>(static_cast<uint32_t>(def.candidates.size()));
  // Pads the eight 4-byte fields (32 bytes) with zeros up to the fixed header size.
  out.zeros(format::header::kSize - out.size());
}

// Cluster records followed by the member lists in cluster order.
void write_clusters(ByteSink& out, const OverlayDef& def, OverlayFile& file) {
  // Member lists begin right after all cluster records, so each record's list offset is known
  // before any list is written; with lists of 3 and 5 members, the second starts 12 bytes after
  // the first.
  uint64_t list_offset = format::header::kSize + format::kClusterRecordSize * def.clusters.size();
  for (const OverlayClusterDef& c : def.clusters) {
    out.put<float>(c.lat);
    out.put<float>(c.lon);
    out.put<uint32_t>(static_cast<uint32_t>(c.members.size()));
    out.put<uint32_t>(0);
    out.put<uint64_t>(list_offset);
    out.zeros(8);
    file.member_offsets.push_back(list_offset);
    list_offset += 4 * c.members.size();
  }
  for (const OverlayClusterDef& c : def.clusters) {
    for (uint32_t node : c.members) out.put<uint32_t>(node);
  }
  file.members_end = def.clusters.empty() ? 0 : out.size();
}

void write_candidate(ByteSink& out, const OverlayCandidateDef& c) {
  out.put<uint32_t>(c.ids[0]);
  out.put<uint32_t>(c.ids[1]);
  out.put<uint32_t>(c.entry_node);
  out.put<uint32_t>(c.exit_node);
  out.put<float>(c.cost_car_shortest);
  out.put<float>(c.cost_car_fastest);
  out.put<float>(c.cost_ev);
  out.put<float>(c.extra[0]);
  out.put<float>(c.extra[1]);
  // Four zero bytes put country_mask at byte 40 of the record (16 bytes of ids and nodes plus 20
  // of costs make 36), where the reader takes it.
  out.zeros(4);
  out.put<uint64_t>(c.country_mask);
}

void write_adjacency(ByteSink& out, const OverlayDef& def) {
  out.put<uint32_t>(static_cast<uint32_t>(def.clusters.size()));
  for (size_t c = 0; c < def.clusters.size(); ++c) {
    // A cluster with no adjacency entry gets an empty list, so the file always holds one list per
    // cluster, as the reader's count check requires.
    if (c >= def.adjacency.size()) {
      out.put<uint32_t>(0);
      continue;
    }
    out.put<uint32_t>(static_cast<uint32_t>(def.adjacency[c].size()));
    for (const OverlayLinkDef& link : def.adjacency[c]) {
      out.put<uint32_t>(link.neighbour);
      out.put<uint32_t>(link.candidate);
    }
  }
}


}  // namespace

OverlayFile build_overlay(const OverlayDef& def) {
  OverlayFile file;
  file.cluster_count = static_cast<uint32_t>(def.clusters.size());
  file.portal_count = static_cast<uint32_t>(def.portals.size());
  file.candidate_count = static_cast<uint32_t>(def.candidates.size());
  ByteSink out(file.bytes);

  write_header(out, def);
  write_clusters(out, def, file);
  // Without clusters the reader takes the members section end as 0; the tables still follow the
  // header here, so such a file is refused at the members check whatever comes after.
  file.portals_offset = out.size();
  for (const OverlayPortalDef& p : def.portals) {
    for (uint32_t v : p.values) out.put<uint32_t>(v);
    // Each portal record is its five values followed by 4 zero bytes.
    out.zeros(4);
  }
  file.candidates_offset = out.size();
  for (const OverlayCandidateDef& c : def.candidates) write_candidate(out, c);
  file.candidates_end = out.size();
  // Rounds up to a multiple of 8, so 101 becomes 104; the reader computes the same start and skips
  // the zero padding.
  file.adjacency_offset = (file.candidates_end + 7) / 8 * 8;
  out.zeros(file.adjacency_offset - file.candidates_end);
  write_adjacency(out, def);
  file.adjacency_end = out.size();
  return file;
}

zephrun_routing::Status OverlayFile::save(const std::string& path) const { return zephrun_routing::write_file_atomically(path, bytes); }

zephrun_routing::Status write_overlay_file(const OverlayDef& def, const std::string& path) {
  return build_overlay(def).save(path);
}

}  // namespace spine_overlay::overlay
