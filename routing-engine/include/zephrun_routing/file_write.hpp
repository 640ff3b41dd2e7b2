#pragma once
// Writing whole files (the data tools write graph, overlay and charger files with it).

#include <cstdint>
#include <span>
#include <string>

#include "zephrun_routing/error.hpp"

namespace zephrun_routing {

// A file written in full under a temporary name beside its path and given its path by commit(),
// so that a tool writing several files renames them only once all are written. Dropped before
// commit(), the temporary file is removed.
class StagedFile {
 public:
  // Fails, leaving nothing behind, when the folder cannot take the file or `path` is a folder.
  static Result<StagedFile> write(const std::string& path, std::span<const uint8_t> bytes);

  // Renames the temporary file to the path (over an earlier file there).
  Status commit();

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

 private:
  StagedFile(std::string path, std::string temp) : path_(std::move(path)), temp_(std::move(temp)) {}

  std::string path_;
  std::string temp_;  // empty once committed or moved from
};

// Writes `bytes` to a temporary file beside `path` and renames it over `path`, so a failed or
// interrupted write never leaves a half-written file under the final name.
Status write_file_atomically(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace zephrun_routing
