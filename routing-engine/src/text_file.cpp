/*
 * Reads a whole file through POSIX calls into a string and retries reads cut short by signals.
 * Open and read failures return the OS error, and text that is not valid UTF-8 is refused.
 */
#include "zephrun_routing/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zephrun_routing/utf8.hpp"

namespace zephrun_routing {

Result<std::string> read_utf8_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string data;
  struct stat st {};
  // Memory is reserved only for a regular non-empty file; pipes and other inputs grow as they are
  // read.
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
  if (!is_valid_utf8(data)) return Error("stream did not contain valid UTF-8");
  return data;
}

}  // namespace zephrun_routing
