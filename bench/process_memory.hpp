#pragma once
// The resident memory of the measuring process itself, for the real-map benchmarks.

#include <cstdio>

namespace velor_bench {

// RssAnon of /proc/self/status in MB (the heap, among it the search tables of the threads that
// searched), or -1 when it cannot be read.
inline double rss_anon_mb() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1.0;
  char line[256];
  double kb = -1024.0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "RssAnon: %lf", &kb) == 1) break;
  }
  std::fclose(status);
  return kb / 1024.0;
}

}  // namespace velor_bench
