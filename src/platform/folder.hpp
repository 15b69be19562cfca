// One folder held open, with the operations on the files directly inside it
// that a replacement of program files needs to survive a power cut at any
// moment: whole files written and synced, hard links, renames over a name,
// removals, and syncing the folder's own entries. Every name is a single
// component of the folder, and links are never followed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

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

}  // namespace lumivista::platform
