// Folders held open, and the files in them reached only through the open
// folder, so no link is followed and no name leads outside it:
// - Folder: the operations on the files directly inside one folder that a
//   replacement of program files needs to survive a power cut at any moment
//   (whole files written and synced, hard links, renames over a name,
//   removals, syncing the folder's own entries). Every name is one component.
// - OpenFolder: files opened below a folder that can never be outside it,
//   whatever the names say; the folders on the way take one call where the
//   kernel can do it (openat2), one name at a time where it cannot, and the
//   last name is looked at before it is opened, so only a regular file is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/files.hpp"
#include "platform/net.hpp"

namespace lumivista::platform {

enum class EntryKind { Missing, File, Other };

class Folder {
 public:
  static Result<Folder> open(const std::filesystem::path& path);
  Folder(Folder&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  Folder& operator=(Folder&&) = delete;
  ~Folder();

  // Missing, a regular file, or anything else (a folder, a link, a device).
  EntryKind kind(std::string_view name) const;
  // The names in the folder ("." and ".." left out).
  Result<std::vector<std::string>> names() const;
  // The whole content of a regular file of at most `max_bytes`.
  Result<std::string> read_file(std::string_view name, uint64_t max_bytes) const;

  // Creates `name` (it must not exist) with `mode`, writes all of `data` and
  // syncs it. A file that could not be written whole is removed again.
  Status create_file(std::string_view name, std::string_view data, unsigned mode) const;
  // A second name for an existing file; `new_name` must not exist.
  Status link(std::string_view existing, std::string_view new_name) const;
  // Moves `from` over `to` in one step: `to` names the old file or the new
  // one at every moment, never nothing.
  Status rename(std::string_view from, std::string_view to) const;
  // Removes a file (never a folder). A missing one is an error (ENOENT).
  Status remove(std::string_view name) const;
  // Makes the folder's entries durable: a new name, a rename or a removal may
  // otherwise be lost by a power cut after the call that made it returned.
  Status sync() const;

 private:
  explicit Folder(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class OpenFolder {
 public:
  // Follows links on the way to the folder itself, as any path does.
  static Result<OpenFolder> open(const std::filesystem::path& path);

  // Whether `path` still names this folder, not another put in its place.
  bool still_at(const std::filesystem::path& path) const;

  struct Opened {
    Descriptor file;
    EntryFacts facts;  // of the file held open
  };
  // The regular file `relative` ("a/b.jpg", no empty names) names below the
  // folder, read-only. What stands there is looked at first, and only a
  // regular file is opened, without waiting, never through a link: with
  // openat2 the whole path is looked at and the file opened beneath the
  // folder; without it the names on the way are opened as folders only, one
  // at a time, then the last name looked at. Nothing else standing anywhere
  // on the path (a FIFO, a device) is opened. Fails with the system's error
  // (sys_errno): ENOENT for nothing there, EISDIR for a folder (told, not
  // opened), ELOOP for a link at the last name or (with openat2) on the way
  // to a file, ENOTDIR for anything on the way that is no folder (a link
  // too, one name at a time), EINVAL for anything else at the last name,
  // EXDEV for a name leading out of the folder.
  Result<Opened> open_below(std::string_view relative) const;

 private:
  OpenFolder(Descriptor fd, dev_t dev, ino_t ino) : fd_(std::move(fd)), dev_(dev), ino_(ino) {}
  Descriptor fd_;
  dev_t dev_;
  ino_t ino_;
};

}  // namespace lumivista::platform
