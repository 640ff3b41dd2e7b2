/*
 * Collects formatted log lines in memory while a LogCapture is alive. The constructor turns colour
 * off and attaches the sink, and the destructor detaches it and restores the earlier colour
 * setting. The lines, events and contains methods read copies of what was collected.
 */
#include "velor_testing/log_capture.hpp"

#include "zephrun_routing/log.hpp"

namespace velor_testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  // base_sink calls this under its mutex, which lines and clear also lock. A trailing newline from
  // the pattern is dropped so each entry is one bare line.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// colour_before_ is read in the initializer, before set_colour(false) runs, so the destructor can
// restore the caller's setting.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), colour_before_(zephrun_routing::log::colour()) {
  zephrun_routing::log::set_colour(false);
  zephrun_routing::log::add_sink(sink_);
}

LogCapture::~LogCapture() {
  zephrun_routing::log::remove_sink(sink_);
  zephrun_routing::log::set_colour(colour_before_);
}

std::vector<std::string> LogCapture::lines() const { return sink_->lines(); }

std::vector<std::string> LogCapture::events() const {
  std::vector<std::string> out;
  // Lines of 28 characters or fewer are kept whole instead of being cut to nothing.
  for (const std::string& line : sink_->lines()) {
    // "2026-01-05T09:30:00.123456Z" is 27 characters, then one blank.
    out.push_back(line.size() > 28 ? line.substr(28) : line);
  }
  return out;
}

// Searches events, not raw lines, so text inside the timestamp prefix is not matched.
bool LogCapture::contains(const std::string& text) const {
  for (const std::string& e : events())
    if (e.find(text) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace velor_testing
