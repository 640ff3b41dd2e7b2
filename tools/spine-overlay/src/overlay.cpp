#include "spine_overlay/overlay.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "spine_overlay/overlay_format.hpp"
#include "zephrun_routing/binary.hpp"
#include "zephrun_routing/file_map.hpp"

namespace spine_overlay::overlay {

using zephrun_routing::Error;
using zephrun_routing::os_error;
using zephrun_routing::Result;
using zephrun_routing::Status;
namespace binary = zephrun_routing::binary;

namespace {

constexpr uint64_t kHeaderSize = format::header::kSize;
using format::kCandidateRecordSize;
using format::kClusterRecordSize;
using format::kPortalRecordSize;


// The whole file, mapped read-only for the duration of open.
class FileMap {
 public:
  FileMap() = default;
  FileMap(const FileMap&) = delete;
  FileMap& operator=(const FileMap&) = delete;
  ~FileMap() {
    if (map_ != nullptr) zephrun_routing::file_map::unmap(map_, bytes_.size);
  }

  // Step 1 and 2: open, measure, map. A file shorter than a header is not mapped (a 0-byte file
  // cannot be); it is refused as too small right after.
  Status load(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno).context(fmt::format("open spine overlay {}", path));
    struct stat st {};
    if (fstat(fd, &st) != 0) return close_with(fd, os_error(errno));
    bytes_.size = static_cast<uint64_t>(st.st_size);
    if (bytes_.size >= kHeaderSize) {
      void* map = zephrun_routing::file_map::map_read_only(fd, bytes_.size);
      if (map == MAP_FAILED) {
        bytes_.size = 0;
        return close_with(fd, os_error(errno));
      }
      map_ = map;
      bytes_.data = static_cast<const uint8_t*>(map);
    }
    ::close(fd);
    return zephrun_routing::Ok{};
  }

  binary::Bytes bytes() const { return bytes_; }

 private:
  static Status close_with(int fd, Error error) {
    ::close(fd);
    return error;
  }

  void* map_ = nullptr;
  binary::Bytes bytes_;
};

}  // namespace

// Reads the mapped file into a SpineOverlay, one step of the format at a time.
struct OverlayReader {
  binary::Bytes file;
  SpineOverlay out;
  uint32_t portal_count = 0;
  uint32_t candidate_count = 0;
  uint64_t members_end = 0;  // R

  Status header(const zephrun_routing::graph::MappedGraph& graph) {
    if (file.size < kHeaderSize) return Error("spine overlay file too small");
    if (binary::u32(file.at(format::header::kMagic)) != kMagic) return Error("spine overlay: bad magic (expected SPIN)");
    const uint32_t version = binary::u32(file.at(format::header::kVersion));
    if (version != kFormatVersion) return Error(fmt::format("spine overlay: unsupported format version {}", version));
    out.node_count_ = binary::u32(file.at(format::header::kNodeCount));
    out.edge_count_ = binary::u32(file.at(format::header::kEdgeCount));
    if (out.node_count_ != graph.node_count() || out.edge_count_ != graph.edge_count()) {
      return Error(fmt::format("spine overlay does not match loaded graph (overlay nodes {} edges {}, graph {} {})",
                               out.node_count_, out.edge_count_, graph.node_count(), graph.edge_count()));
    }
    out.cluster_count_ = binary::u32(file.at(format::header::kClusterCount));
    portal_count = binary::u32(file.at(format::header::kPortalCount));
    candidate_count = binary::u32(file.at(format::header::kCandidateCount));
    return zephrun_routing::Ok{};
  }

  // 64 + 32 · C stays far below 2^64 for any u32 C.
  uint64_t cluster_table_end() const { return kHeaderSize + kClusterRecordSize * out.cluster_count_; }

  Status clusters() {
    if (!file.fits(kHeaderSize, kClusterRecordSize * out.cluster_count_)) {
      return Error("spine overlay: truncated cluster table");
    }
    out.centroids_.reserve(out.cluster_count_);
    out.member_ranges_.reserve(out.cluster_count_);
    for (uint32_t c = 0; c < out.cluster_count_; ++c) {
      const uint8_t* rec = file.at(kHeaderSize + kClusterRecordSize * c);
      out.centroids_.push_back({binary::f32(rec), binary::f32(rec + 4)});
      const uint32_t members = binary::u32(rec + 8);
      const uint64_t start = binary::u64(rec + 16);
      const uint64_t end = binary::saturating_add(start, 4ull * members);
      out.member_ranges_.push_back({start, end});
      members_end = std::max(members_end, end);
    }
    if (members_end > file.size) return Error("spine overlay: cluster members out of range");
    if (members_end < cluster_table_end()) return Error("spine overlay: invalid members section");
    return zephrun_routing::Ok{};
  }

  // R ≤ file size and P, K are u32, so these sums stay below 2^64.
  uint64_t candidates_offset() const { return members_end + kPortalRecordSize * portal_count; }
  uint64_t candidates_end() const { return candidates_offset() + kCandidateRecordSize * candidate_count; }

  Status portals() {
    // The records are read one after another; the first that does not fit ends the read, so the
    // whole table either fits or the read fails.
    if (!file.fits(members_end, kPortalRecordSize * portal_count)) return Error("spine overlay: truncated portals");
    out.portals_.reserve(portal_count);
    for (uint32_t i = 0; i < portal_count; ++i) {
      const uint8_t* rec = file.at(members_end + kPortalRecordSize * i);
      SpinePortal p;
      for (int v = 0; v < 5; ++v) p.values[v] = binary::u32(rec + 4 * v);
      out.portals_.push_back(p);
    }
    return zephrun_routing::Ok{};
  }

  Status candidates() {
    if (candidates_end() > file.size) return Error("spine overlay: truncated candidate records");
    out.candidates_.reserve(candidate_count);
    for (uint32_t k = 0; k < candidate_count; ++k) {
      const uint8_t* rec = file.at(candidates_offset() + kCandidateRecordSize * k);
      SpineCandidate c;
      c.ids = {binary::u32(rec), binary::u32(rec + 4)};
      c.entry_node = binary::u32(rec + 8);
      c.exit_node = binary::u32(rec + 12);
      c.cost_car_shortest = binary::f32(rec + 16);
      c.cost_car_fastest = binary::f32(rec + 20);
      c.cost_ev = binary::f32(rec + 24);
      c.extra = {binary::f32(rec + 28), binary::f32(rec + 32)};
      c.country_mask = binary::u64(rec + 40);
      out.candidates_.push_back(c);
    }
    return zephrun_routing::Ok{};
  }

  Status macro_adjacency() {
    // The padding up to the next multiple of 8 is not read.
    const uint64_t start = (candidates_end() + 7) / 8 * 8;
    if (!file.fits(start, 4)) return Error("spine overlay: missing macro adjacency");
    const uint32_t count = binary::u32(file.at(start));
    if (count != out.cluster_count_) {
      return Error(fmt::format("spine overlay: macro adj cluster count mismatch {} vs {}", count, out.cluster_count_));
    }
    out.macro_offsets_.reserve(uint64_t{out.cluster_count_} + 1);
    out.macro_offsets_.push_back(0);
    uint64_t p = start + 4;
    for (uint32_t c = 0; c < out.cluster_count_; ++c) {
      if (!file.fits(p, 4)) return Error("spine overlay: truncated macro adjacency");
      const uint32_t n = binary::u32(file.at(p));
      if (!file.fits(p + 4, 8ull * n)) return Error("spine overlay: truncated macro adjacency pairs");
      for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* pair = file.at(p + 4 + 8ull * i);
        out.macro_links_.push_back({binary::u32(pair), binary::u32(pair + 4)});
      }
      out.macro_offsets_.push_back(out.macro_links_.size());
      p += 4 + 8ull * n;
    }
    return zephrun_routing::Ok{};
  }

  // What routing relies on without checking it again: corridor ends are graph nodes and links
  // lead to clusters.
  Status references() const {
    for (size_t k = 0; k < out.candidates_.size(); ++k) {
      const SpineCandidate& c = out.candidates_[k];
      if (c.entry_node >= out.node_count_) {
        return Error(fmt::format("spine overlay: candidate {} entry node {} out of range ({} nodes)", k, c.entry_node,
                                 out.node_count_));
      }
      if (c.exit_node >= out.node_count_) {
        return Error(fmt::format("spine overlay: candidate {} exit node {} out of range ({} nodes)", k, c.exit_node,
                                 out.node_count_));
      }
    }
    for (uint32_t c = 0; c < out.cluster_count_; ++c) {
      for (const MacroLink& link : out.macro_links(c)) {
        if (link.neighbour >= out.cluster_count_) {
          return Error(fmt::format("spine overlay: cluster {} links to cluster {} out of range ({} clusters)", c,
                                   link.neighbour, out.cluster_count_));
        }
      }
    }
    return zephrun_routing::Ok{};
  }

  // Walks the clusters in index order and each list in file order, so a node listed by several
  // clusters ends in the last. Members that are not graph nodes can never be found by the snapping
  // and are left out.
  void node_to_cluster() {
    out.cluster_of_node_.assign(out.node_count_, SpineOverlay::kNoCluster);
    for (uint32_t c = 0; c < out.cluster_count_; ++c) {
      const MemberRange r = out.member_ranges_[c];
      for (uint64_t at = r.start; at < r.end; at += 4) {
        const uint32_t node = binary::u32(file.at(at));
        if (node >= out.node_count_) continue;
        if (out.cluster_of_node_[node] == SpineOverlay::kNoCluster) ++out.skeleton_size_;
        out.cluster_of_node_[node] = c;
      }
    }
  }
};

Result<SpineOverlay> SpineOverlay::open(const std::string& path, const zephrun_routing::graph::MappedGraph& graph) {
  FileMap map;
  if (Status s = map.load(path); !s) return std::move(s).error();
  OverlayReader reader{map.bytes(), SpineOverlay{}};
  // The first failing step ends the open.
  Status s = reader.header(graph);
  if (s) s = reader.clusters();
  if (s) s = reader.portals();
  if (s) s = reader.candidates();
  if (s) s = reader.macro_adjacency();
  if (s) s = reader.references();
  if (!s) return std::move(s).error();
  reader.node_to_cluster();
  return std::move(reader.out);
}

}  // namespace spine_overlay::overlay
