// A folder kept open, and files opened below it that can never be outside
// it: no link is followed and no ".." leaves it, whatever the names say.
// Opening a whole relative path takes one call where the kernel can do it
// (openat2), one name at a time where it cannot.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "platform/net.hpp"

namespace lumivista::platform {

class OpenFolder {
 public:
  // Follows links on the way to the folder itself, as any path does.
  static Result<OpenFolder> open(const std::filesystem::path& path);

  // Whether `path` still names this folder, not another put in its place.
  bool still_at(const std::filesystem::path& path) const;
  // `relative` ("a/b.jpg", no empty names) below the folder, read-only and
  // without waiting (a FIFO opens at once). Fails with the system's error
  // (sys_errno): ELOOP for a link on the way.
  Result<Descriptor> open_below(std::string_view relative) const;

 private:
  OpenFolder(Descriptor fd, dev_t dev, ino_t ino) : fd_(std::move(fd)), dev_(dev), ino_(ino) {}
  Descriptor fd_;
  dev_t dev_;
  ino_t ino_;
};

}  // namespace lumivista::platform
