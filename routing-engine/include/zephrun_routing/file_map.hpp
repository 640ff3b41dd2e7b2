#pragma once
// Read-only whole-file mappings for the binary file readers (road graph, spine overlay).
//
// In the fuzz build (VELOR_FUZZ_BUILD) the file is read into a heap block of exactly its size
// instead, so a read past its end is a sanitizer report rather than a zero from the mapped page's
// tail. Either way a failure returns MAP_FAILED with errno set; size must not be 0.
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace zephrun_routing::file_map {

#ifdef VELOR_FUZZ_BUILD
inline void* map_read_only(int fd, uint64_t size) {
  auto* block = static_cast<uint8_t*>(std::malloc(size));
  if (block == nullptr) return MAP_FAILED;
  uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, block + done, size - done, static_cast<off_t>(done));
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the file shrank under us
      std::free(block);
      return MAP_FAILED;
    }
    done += static_cast<uint64_t>(n);
  }
  return block;
}
inline void unmap(void* map, uint64_t) { std::free(map); }
#else
inline void* map_read_only(int fd, uint64_t size) { return ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0); }
inline void unmap(void* map, uint64_t size) { ::munmap(map, size); }
#endif

}  // namespace zephrun_routing::file_map
