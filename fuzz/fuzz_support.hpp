#pragma once
// Shared by the harnesses: quiet loggers and a scratch file for the readers that take a path.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zephrun_routing/log.hpp"

namespace velor_fuzz {

// Every logger off: an open that logs per input would dominate the run and its output.
inline void quiet_logs() {
  ::setenv("SPDLOG_LEVEL", "off", 1);
  zephrun_routing::log::configure_from_env();
}

// A file of this process in the temporary folder, rewritten with each input, removed at exit.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& stem) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/velor-fuzz-" + stem + "-" +
            std::to_string(::getpid());
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile() { std::remove(path_.c_str()); }

  const std::string& path() const { return path_; }

  // Replaces the file's contents; aborts when it cannot (a harness fault, not a finding).
  const std::string& write(const uint8_t* data, size_t size) const {
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    if (f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
      std::perror(path_.c_str());
      std::abort();
    }
    return path_;
  }

 private:
  std::string path_;
};

}  // namespace velor_fuzz
