// Small steps on file descriptors that more than one Linux implementation of
// this layer takes; included only by *_linux.cpp files.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/error.hpp"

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

}  // namespace lumivista::platform::linux_calls
