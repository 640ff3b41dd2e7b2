#pragma once
// Captures the formatted log lines of every target while it lives (colours off).

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velor_testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole lines, with timestamp and level, without the trailing newline.
  std::vector<std::string> lines() const;
  // The part of each line after the timestamp: " WARN zephrun_routing::graph: message".
  std::vector<std::string> events() const;
  // True when some event contains `text`.
  bool contains(const std::string& text) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  bool colour_before_;
};

}  // namespace velor_testing
