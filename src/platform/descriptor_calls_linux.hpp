// Small steps on file descriptors that more than one Linux implementation of
// this layer takes; included only by *_linux.cpp files.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "common/error.hpp"
#include "platform/files.hpp"

namespace lumivista::platform::linux_calls {

// ok when a call returned 0, else the system's error it left in errno.
inline Status errno_status(int rc) {
  if (rc == 0) return ok();
  return fail(Error::from_errno(errno));
}

// Every byte, or the system's error (EIO when the file takes none).
inline int write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

inline std::chrono::system_clock::time_point time_of(const struct timespec& t) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

// What a stat call told, as the layer's callers read it.
inline EntryFacts facts_of(const struct stat& st) {
  EntryFacts f;
  if (S_ISREG(st.st_mode)) {
    f.type = EntryType::File;
  } else if (S_ISDIR(st.st_mode)) {
    f.type = EntryType::Folder;
  } else if (S_ISLNK(st.st_mode)) {
    f.type = EntryType::Link;
  }
  f.size = static_cast<uint64_t>(st.st_size);
  f.modified = time_of(st.st_mtim);
  f.changed = time_of(st.st_ctim);
  f.device = static_cast<uint64_t>(st.st_dev);
  f.inode = static_cast<uint64_t>(st.st_ino);
  f.owner = static_cast<uint32_t>(st.st_uid);
  f.permissions = static_cast<unsigned>(st.st_mode & 07777);
  return f;
}

}  // namespace lumivista::platform::linux_calls
