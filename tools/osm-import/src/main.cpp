// osm-import: builds a road graph file (and optionally a charger overlay file) from an
// OpenStreetMap extract. Exit status 0 on success, 1 when the import fails, 2 on a usage error.

#include <CLI/CLI.hpp>

#include <cstdio>

#include <fmt/core.h>

#include "osm_import/import.hpp"
#include "osm_import/tile.hpp"

// Parses the command line into ImportOptions, turns an optional tile layout string into rows and
// columns, runs the import and prints its summary and elevation report to standard error.
int main(int argc, char** argv) {
  osm_import::ImportOptions options;
  // Kept as raw text until parsing succeeds, since the layout needs its own parse and error
  // report.
  std::string tile;
  bool quiet = false;

  CLI::App app{"Builds a road graph file and a charger overlay file from an OpenStreetMap extract."};
  app.add_option("input", options.input, "OpenStreetMap file (.osm.pbf, .osm, .osm.bz2, .osm.gz)")->required();
  app.add_option("-o,--output", options.output, "road graph file to write")->required();
  app.add_option("--chargers", options.chargers_output, "charger overlay file (JSON) to write");
  app.add_flag("--synthetic-chargers-at-fuel", options.synthetic_chargers_at_fuel,
               "add synthetic chargers at fuel stations (for testing)");
  app.add_option("--country", options.country, "two-letter country code of every road (for example LI)");
  app.add_option("--elevation", options.elevation,
                 "digital elevation model(s) giving the nodes their heights in metres (GeoTIFF, SRTM .hgt or any "
                 "raster GDAL reads); a node takes the first with data at its place")
      ->expected(1, -1)
      ->check(CLI::ExistingFile);
  // capture_default_str shows the value already in options as the default in the help text.
  app.add_option("--cell-size", options.cell_size_deg, "grid cell size in degrees")->capture_default_str();
  app.add_option("--tile", tile, "lay RxC shifted copies of the map side by side, joined by motorways (benchmarks)");
  app.add_option("--tile-gap", options.tile_gap_deg, "gap between tiled copies in degrees")->capture_default_str();
  // The "!--no-simplify" form sets the same field to false; with neither flag given the field
  // keeps the value it was constructed with.
  app.add_flag("--simplify,!--no-simplify", options.simplify.enabled,
               "keep only the way nodes that junctions, restrictions and the road's shape need "
               "(default: on; --no-simplify keeps every node of every drivable way)");
  app.add_option("--simplify-tolerance-m", options.simplify.tolerance_m,
                 "largest distance in metres of a dropped node from the line between the kept nodes around it")
      ->capture_default_str();
  app.add_option("--max-node-spacing-m", options.simplify.max_spacing_m,
                 "largest road length in metres between consecutive kept nodes of a way (a route end snaps to "
                 "a node at most about half of it away along the road)")
      ->capture_default_str();
  app.add_flag("--keep-turns,!--no-keep-turns", options.simplify.keep_turns,
               "when simplifying, keep the nodes next to junctions and sharp bends and keep every bend's angle "
               "class, so routes, turn costs and turn instructions stay as without simplification (default: on; "
               "--no-keep-turns drops more nodes, but bends at the kept nodes grow)");
  app.add_flag("-q,--quiet", quiet, "no progress lines on standard error");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help text or the parse error and returns CLI11's status, which is 0 for
    // a help request; every other status is folded into 2.
    const int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }

  // An empty string means no tiling, so tile_rows and tile_cols keep their defaults.
  if (!tile.empty()) {
    auto layout = osm_import::parse_tile_layout(tile);
    if (!layout) {
      fmt::print(stderr, "{}", layout.error().report());
      return 2;
    }
    options.tile_rows = layout->first;
    options.tile_cols = layout->second;
  }
  // Only progress lines are silenced: the summary below and the elevation warnings are printed
  // with --quiet too.
  options.progress = !quiet;

  auto summary = osm_import::run_import(options);
  if (!summary) {
    fmt::print(stderr, "{}", summary.error().report());
    return 1;
  }
  // Megabytes are 2^20 bytes here, so graph_bytes of 3145728 prints as 3.0 MB.
  fmt::print(stderr,
             "osm-import: {} nodes ({} in the main component), {} edges, {} restriction pairs, {} restriction "
             "triples, {} barriers cut, {} restricted, {} chargers, {:.1f} MB\n",
             summary->nodes, summary->main_component_nodes, summary->edges, summary->restriction_pairs,
             summary->restriction_triples, summary->barriers_cut, summary->barriers_restricted, summary->chargers,
             static_cast<double>(summary->graph_bytes) / 1048576.0);
  if (summary->elevation) {
    // Nodes without a height count both nodes_without and out_of_range.
    fmt::print(stderr, "osm-import: elevation on {} of {} edges ({} nodes without a height)\n",
               summary->elevation->edges_with, summary->edges,
               summary->elevation->nodes_without + summary->elevation->out_of_range);
    const osm_import::ElevationCounts& e = *summary->elevation;
    for (const osm_import::ModelCounts& m : e.models) {
      // A model only sees the nodes that earlier models gave no height, so its total is with_data
      // + no_data + outside.
      fmt::print(stderr, "osm-import: elevation model {}: of the {} nodes left to it, {} with data, {} with no data, "
                 "{} outside it\n", m.path, m.with_data + m.no_data + m.outside, m.with_data, m.no_data, m.outside);
    }
    // Also with --quiet: a model that gave nothing, or mostly voids, is most likely the wrong one
    // or damaged.
    for (const osm_import::ModelCounts& m : e.models) {
      // Nodes outside the model are left out of this test: 60 no-data against 40 with-data samples
      // warns "60 of the 100 nodes".
      if (m.no_data > m.with_data) {
        fmt::print(stderr, "osm-import: WARN {}: {} of the {} nodes it covers fall on no-data samples\n", m.path,
                   m.no_data, m.with_data + m.no_data);
      }
    }
    // The total printed is every graph node, whatever its elevation outcome.
    for (const std::string& model : e.models_without_data) {
      fmt::print(stderr, "osm-import: WARN {}: covers none of the map's {} nodes\n", model,
                 e.nodes_with + e.nodes_without + e.out_of_range);
    }
  }
  return 0;
}
