/*
 * Writes a file by staging its bytes in a hidden temporary file beside the target, then renaming
 * it over the target. write creates and fills the temporary, and commit renames it; until commit
 * the target is untouched. A StagedFile destroyed or assigned over without a commit deletes its
 * temporary. write_file_atomically does both steps in one call.
 */
#include "zephrun_routing/file_write.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace zephrun_routing {

Result<StagedFile> StagedFile::write(const std::string& path, std::span<const uint8_t> bytes) {
  const std::filesystem::path target(path);
  // A rename over a folder fails only at commit, when other files may already have been renamed.
  std::error_code ec;
  if (std::filesystem::is_directory(target, ec)) return os_error(EISDIR).context("cannot write " + path);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  // The temporary sits in the target's folder so the rename stays within one file system; mkstemp
  // replaces the XXXXXX.
  std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return os_error(errno).context("cannot create " + path);
  size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes would loop forever, so it ends the loop as EIO.
    if (w <= 0) {
      error = w < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(w);
  }
  // mkstemp creates files readable only by their owner, so the mode is widened before the rename.
  if (error == 0 && ::fchmod(fd, 0644) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return os_error(error).context("cannot write " + path);
  }
  return StagedFile(path, std::move(temp));
}

Status StagedFile::commit() {
  // temp_ is emptied first, so the destructor cannot unlink a file that has become the target; a
  // failed rename removes the temporary here.
  const std::string temp = std::move(temp_);
  temp_.clear();
  if (std::rename(temp.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return os_error(error).context("cannot write " + path_);
  }
  return Ok{};
}

// Clearing the source's temp_ keeps its destructor from deleting the file that now belongs to this
// object.
StagedFile::StagedFile(StagedFile&& other) noexcept : path_(std::move(other.path_)), temp_(std::move(other.temp_)) {
  other.temp_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    if (!temp_.empty()) ::unlink(temp_.c_str());
    path_ = std::move(other.path_);
    temp_ = std::move(other.temp_);
    other.temp_.clear();
  }
  return *this;
}

StagedFile::~StagedFile() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Status write_file_atomically(const std::string& path, std::span<const uint8_t> bytes) {
  Result<StagedFile> staged = StagedFile::write(path, bytes);
  if (!staged) return std::move(staged).error();
  return staged->commit();
}

}  // namespace zephrun_routing
