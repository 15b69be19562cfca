// Files and folders by their paths, one system call each, so callers keep
// their own order of steps and their own error texts: what an entry is (the
// entry itself or what its links lead to), small files made, emptied or
// appended to with the mode they must have from the start, and entries
// renamed or removed. A failure carries the system's error (sys_errno).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "platform/net.hpp"

namespace lumivista::platform {

enum class EntryType { File, Folder, Link, Other };

struct EntryFacts {
  EntryType type = EntryType::Other;
  uint64_t size = 0;
  // The content's last change, and the entry's last status change (a rename
  // or a change of mode sets it, a read does not).
  std::chrono::system_clock::time_point modified;
  std::chrono::system_clock::time_point changed;
  // Device and inode: equal pairs are the same file.
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t owner = 0;        // user id
  unsigned permissions = 0;  // the mode's permission bits (07777)
};

// The entry itself: a link is a Link, never what it leads to.
Result<EntryFacts> entry_facts(const std::filesystem::path& path);
// What the path leads to, links followed.
Result<EntryFacts> target_facts(const std::filesystem::path& path);
// The file an open descriptor holds.
Result<EntryFacts> open_file_facts(const Descriptor& file);

// This process's effective user id.
uint32_t current_user_id();

// Whether this process may run the file (the system's execute check).
bool may_execute(const std::filesystem::path& path);

// Whether a link as the last part of a path is followed or refused (ELOOP).
enum class LastLink { Follow, Refuse };

// Creates the folder with `permissions` (less the process's umask); an
// existing entry of that name fails with EEXIST.
Status create_folder(const std::filesystem::path& path, unsigned permissions);

// Creates a file that must not exist yet (EEXIST), never through a link,
// with `permissions`, and writes all of `bytes`. A file that could not be
// written whole is removed again. Not synced.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned permissions);

// The two below take only a regular file: what stands at the path and is
// not one (a FIFO, a device, a folder) is refused without being opened
// (EINVAL, or EISDIR for a folder), and nothing waits on it.

// Makes the file empty, creating it with `permissions` when it is missing.
Status create_or_empty_file(const std::filesystem::path& path, unsigned permissions, LastLink last_link);

// Appends `bytes` at the end of the file, creating it with `permissions` when
// it is missing; `empty_first` empties it before. A link is followed to the
// file it names. A write that stops short is left as far as it came.
Status append_to_file(const std::filesystem::path& path, std::string_view bytes, unsigned permissions,
                      bool empty_first = false);

// Gives `from` the name `to` in one step; an entry at `to` is replaced (an
// empty folder by a folder only).
Status rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file or a link, never a folder (EISDIR).
Status remove_file(const std::filesystem::path& path);
// Removes a folder only when it is empty (ENOTEMPTY).
Status remove_empty_folder(const std::filesystem::path& path);

}  // namespace lumivista::platform
