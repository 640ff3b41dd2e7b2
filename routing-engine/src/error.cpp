/*
 * Formats an Error's chain of messages, where the first is the error itself and the rest are its
 * causes. alternate joins them on one line with ": ". report prints the first after "Error:" and
 * lists the rest under "Caused by:". os_error builds a message from an errno value.
 */
#include "zephrun_routing/error.hpp"

#include <fmt/format.h>

#include <system_error>

namespace zephrun_routing {

Error os_error(int errnum) {
  return Error(fmt::format("{} (os error {})", std::generic_category().message(errnum), errnum));
}

std::string Error::alternate() const {
  std::string out = chain_.front();
  for (size_t i = 1; i < chain_.size(); ++i) {
    out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string Error::report() const {
  std::string out = "Error: " + chain_.front() + "\n";
  if (chain_.size() == 1) return out;
  out += "\nCaused by:\n";
  const bool numbered = chain_.size() > 2;
  for (size_t i = 1; i < chain_.size(); ++i) {
    // Further lines of a multi-line cause are indented to the column where its text began.
    std::string prefix = numbered ? fmt::format("{:>5}: ", i - 1) : std::string(4, ' ');
    const std::string indent(prefix.size(), ' ');
    const std::string& cause = chain_[i];
    size_t start = 0;
    bool first = true;
    while (true) {
      size_t nl = cause.find('\n', start);
      out += first ? prefix : indent;
      out += cause.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      out += '\n';
      first = false;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  return out;
}

}  // namespace zephrun_routing
