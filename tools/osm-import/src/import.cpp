/*
 * Runs a whole import: checks the options, reads the OSM file into a routing network and charger
 * list, then optionally adds elevation, tiles the graph and chargers, snaps the chargers and
 * writes the graph file and the charger JSON. Elevation is applied before tiling so copies carry
 * their original's heights, and tiling comes before snapping so chargers snap to the tiled graph.
 * Progress prints each step with the time since the previous line.
 */
#include "osm_import/import.hpp"


#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include <fmt/core.h>

#include "osm_import/chargers.hpp"
#include "osm_import/network.hpp"
#include "osm_import/tile.hpp"
#include "zephrun_routing/file_write.hpp"

namespace osm_import {
namespace {

using Clock = std::chrono::steady_clock;

// Upper limit for cell_size_deg, matching the error text in check_options.
constexpr float kMaxCellSizeDeg = 10.0f;
constexpr size_t kMaxLongLengths = 0xffff;  // the u16 length field indexes the table

class Progress {
 public:
  // When off, every progress line is dropped.
  explicit Progress(bool on) : on_(on) {}
  template <class... Args>
  void line(fmt::format_string<Args...> format, Args&&... args) {
    if (!on_) return;
    fmt::print(stderr, "osm-import: {} ({:.2f} s)\n", fmt::format(format, std::forward<Args>(args)...),
               std::chrono::duration<double>(Clock::now() - start_).count());
    // The clock restarts after each line, so each line shows only its own step's time.
    start_ = Clock::now();
  }

 private:
  bool on_;
  Clock::time_point start_ = Clock::now();
};

// Runs before any file is read; isfinite also rejects a NaN cell size.
Status check_options(const ImportOptions& o) {
  if (o.input.empty()) return Error("no input file given");
  if (o.output.empty()) return Error("no output graph file given");
  if (!o.country.empty() && !country_code(o.country)) {
    return Error("unknown country code '" + o.country + "' (expected an upper-case two-letter code such as DE)");
  }
  if (!std::isfinite(o.cell_size_deg) || !(o.cell_size_deg > 0.0f) || o.cell_size_deg > kMaxCellSizeDeg) {
    return Error("cell size must be above 0 and at most 10 degrees");
  }
  if (o.tile_rows == 0 || o.tile_cols == 0) return Error("tile layout needs at least one row and one column");
  return check_simplify_options(o.simplify);
}

struct Imported {
  Network network;
  std::vector<ChargerSite> chargers;
};

// The network and chargers of the input file; what was read is released on return.
Result<Imported> read_and_build(const ImportOptions& options, Progress& progress) {
  Result<OsmData> data = read_osm(options.input, ReadOptions{options.progress});
  if (!data) return std::move(data).error();

  BuildOptions build;
  // 0 stands for no country.
  build.country = options.country.empty() ? 0 : *country_code(options.country);
  build.cell_size_deg = options.cell_size_deg;
  build.simplify = options.simplify;
  Result<Network> network = build_network(*data, build);
  // Build errors gain the input path as context; read errors are returned as they are.
  if (!network) return std::move(network).error().context("cannot import " + options.input);
  const zephrun_routing::graph::GraphDef& graph = network->graph;
  progress.line("network: {} nodes (of {} way nodes), {} edges, {} restriction pairs, {} triples ({} restrictions "
                "applied, {} unmatched), barriers: {} cut, {} restricted, {} passable",
                graph.nodes.size(), network->counts.way_nodes, graph.edges.size(), graph.restriction_pairs.size(),
                graph.restriction_triples.size(), network->counts.restrictions_applied,
                network->counts.restrictions_unmatched, network->counts.barriers_cut,
                network->counts.barriers_restricted, data->counts.barriers_passable);
  // The network moves out, and the OSM data is freed on return once the chargers have been taken
  // from its points of interest.
  Imported out{std::move(*network), {}};
  if (!options.chargers_output.empty()) {
    // Chargers are extracted only when a charger file is asked for; otherwise the list stays empty
    // and max_abs_charger_id gives 0 to plan_tiles.
    out.chargers = chargers_from_pois(data->pois, options.synthetic_chargers_at_fuel);
  }
  return out;
}

}  // namespace

Result<ImportSummary> run_import(const ImportOptions& options) {
  if (Status s = check_options(options); !s) return std::move(s).error();
  Progress progress(options.progress);

  Result<Imported> imported = read_and_build(options, progress);
  if (!imported) return std::move(imported).error();
  zephrun_routing::graph::GraphDef& graph = imported->network.graph;
  std::vector<ChargerSite>& chargers = imported->chargers;

  std::optional<ElevationCounts> elevation;
  if (!options.elevation.empty()) {
    Result<ElevationCounts> counts =
        apply_elevation(graph, options.elevation, [&](std::string_view text) { progress.line("{}", text); });
    if (!counts) return std::move(counts).error();
    progress.line("elevation: {} nodes with a height, {} without, {} out of the file's range (0 to 6553.5 m); "
                  "{} of {} edges with elevation",
                  counts->nodes_with, counts->nodes_without, counts->out_of_range, counts->edges_with,
                  graph.edges.size());
    elevation = *counts;
  }

  // Multiplying in 64 bits keeps rows times columns from overflowing; a 1x1 layout skips tiling.
  if (uint64_t{options.tile_rows} * options.tile_cols > 1) {
    Result<TileLayout> layout =
        plan_tiles(graph, options.tile_rows, options.tile_cols, options.tile_gap_deg, max_abs_charger_id(chargers));
    if (!layout) return std::move(layout).error();
    Result<zephrun_routing::graph::GraphDef> tiled = tile_graph(graph, *layout);
    if (!tiled) return std::move(tiled).error();
    graph = std::move(*tiled);
    chargers = tile_chargers(chargers, *layout);
    progress.line("tiled {}x{}: {} nodes, {} edges", options.tile_rows, options.tile_cols, graph.nodes.size(),
                  graph.edges.size());
  }

  size_t long_edges = 0;
  // Edges longer than 6553.5 m need an entry in a separate table, which a u16 field indexes, so at
  // most kMaxLongLengths of them fit.
  for (const zephrun_routing::graph::EdgeDef& e : graph.edges) long_edges += e.length_m > 6553.5f ? 1 : 0;
  if (long_edges > kMaxLongLengths) {
    return Error("too many edges longer than 6553.5 m for a graph file: " + std::to_string(long_edges));
  }

  ImportSummary summary;
  summary.nodes = static_cast<uint32_t>(graph.nodes.size());
  summary.edges = static_cast<uint32_t>(graph.edges.size());
  summary.restriction_pairs = static_cast<uint32_t>(graph.restriction_pairs.size());
  summary.restriction_triples = static_cast<uint32_t>(graph.restriction_triples.size());
  summary.main_component_nodes = static_cast<uint32_t>(graph.main_component->size());
  summary.barriers_cut = imported->network.counts.barriers_cut;
  summary.barriers_restricted = imported->network.counts.barriers_restricted;
  summary.chargers = static_cast<uint32_t>(chargers.size());
  if (elevation) {
    // Tiled copies carry the elevation of their original.
    elevation->edges_with = static_cast<uint32_t>(std::count_if(
        graph.edges.begin(), graph.edges.end(), [](const zephrun_routing::graph::EdgeDef& e) { return e.has_elevation; }));
  }
  summary.elevation = elevation;

  std::string chargers_json;
  if (!options.chargers_output.empty()) {
    // Snapping runs after tiling so each copied charger snaps to its own tile's nodes.
    snap_chargers(chargers, graph);
    chargers_json = chargers_to_json(chargers);
    progress.line("{} chargers snapped", chargers.size());
  }

  zephrun_routing::graph::GraphFile file = zephrun_routing::graph::build_graph(graph);
  // The graph is no longer needed once laid out, and clearing it frees its memory before the files
  // are written.
  graph = {};
  summary.graph_bytes = file.bytes.size();
  progress.line("graph laid out: {:.1f} MB", static_cast<double>(file.bytes.size()) / 1048576.0);
  // Both files are written in full under temporary names before either takes its name: a
  // failed import leaves no output file behind (and earlier files under those names as they were).
  Result<zephrun_routing::StagedFile> graph_file = zephrun_routing::StagedFile::write(options.output, file.bytes);
  if (!graph_file) return std::move(graph_file).error();
  std::optional<zephrun_routing::StagedFile> chargers_file;
  if (!options.chargers_output.empty()) {
    // The JSON text is handed to StagedFile as its raw bytes.
    const std::span<const uint8_t> json(reinterpret_cast<const uint8_t*>(chargers_json.data()), chargers_json.size());
    Result<zephrun_routing::StagedFile> staged = zephrun_routing::StagedFile::write(options.chargers_output, json);
    if (!staged) return std::move(staged).error();
    chargers_file.emplace(std::move(*staged));
  }
  // The graph file takes its name first, then the charger file.
  if (Status s = graph_file->commit(); !s) return std::move(s).error();
  if (chargers_file) {
    if (Status s = chargers_file->commit(); !s) return std::move(s).error();
  }
  progress.line("written {}{}{}", options.output, options.chargers_output.empty() ? "" : " and ",
                options.chargers_output);
  return summary;
}

}  // namespace osm_import
