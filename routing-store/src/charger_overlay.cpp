#include "routing_store/charger_overlay.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "charger_overlay_reader.hpp"
#include "zephrun_routing/utf8.hpp"

namespace routing_store {
namespace {

using zephrun_routing::Error;
using zephrun_routing::os_error;
using zephrun_routing::Result;


Result<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return os_error(e);
    }
    if (got == 0) break;
    data.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  return data;
}


}  // namespace

Result<std::vector<ChargerOverlayRecord>> load_charger_overlay_records(const std::string& path) {
  Result<std::string> text = read_file(path);
  if (text.ok() && !zephrun_routing::is_valid_utf8(*text)) text = Error("stream did not contain valid UTF-8");
  if (!text.ok()) return std::move(text).error().context("Failed to read charger overlay records: " + path);
  return read_charger_overlay_json(*text).context("Failed to parse charger overlay records: " + path);
}

}  // namespace routing_store
