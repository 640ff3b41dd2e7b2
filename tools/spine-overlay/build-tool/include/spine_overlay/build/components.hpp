#pragma once
// Strongly connected parts of the cluster graph (clusters joined by corridors).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace spine_overlay::build {

// The strongly connected components of a directed graph given as out-links per vertex. Each
// component lists its vertices in ascending order; components are ordered by their first vertex.
std::vector<std::vector<uint32_t>> strong_components(const std::vector<std::vector<uint32_t>>& links);

// The index of the component with the most vertices (the first one on ties).
size_t largest_part(const std::vector<std::vector<uint32_t>>& parts);

}  // namespace spine_overlay::build
