// Whole-file replacement: write a unique temporary file beside the target,
// fsync it, rename it over the target and sync the folder. Readers never see
// half a file, and once `write` returns the file survives a power cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace lumivista::atomic_file {

// The temporary name used for `target` by this writer: beside it, unique per
// process and call, never ending in ".json".
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// What the name of a temporary file of temp_path_for's form
// (".<name>.<pid>-<n>.tmp") tells: the file name it is written for and the
// process writing it. None for any other name.
struct TempFileName {
  std::string target;
  int writer = 0;
};
std::optional<TempFileName> parse_temp_file_name(std::string_view file_name);

// At a program's start, before it writes anything there: deletes the
// temporary files of temp_path_for's form in `folder` whose writer no longer
// runs, the half files (or whole copies of a settings file) that a writer
// killed mid-write left. Only those written for one of `targets` when any are
// given. A file of this process's own id is a former process's. Gives how
// many were deleted. `writer_runs` tells whether a process runs (the
// platform's process_running: this room cannot ask the system itself).
size_t remove_orphan_temp_files(const std::filesystem::path& folder, const std::function<bool(int)>& writer_runs,
                                std::initializer_list<std::string_view> targets = {});

// Writes `bytes` to `target` through a temporary file and a rename. On failure
// the old target is left as it was and the temporary file is removed.
Status write(const std::filesystem::path& target, std::string_view bytes);
// The same for a file that holds a secret: readable and writable by its owner
// only (0600) from the moment it exists, and a file it replaces passes on its
// owner and group (keep_owner).
Status write_owner_only(const std::filesystem::path& target, std::string_view bytes);

// The two steps apart, for callers whose failures carry their own texts.
// write_temp leaves nothing behind on failure.
Status write_temp(const std::filesystem::path& temp, std::string_view bytes, unsigned mode = 0644);
// Gives `temp` the owner and group of `target` when that exists, so that the
// program owning a file can still read it after another user (root) replaced
// it with an owner-only one. Nothing happens when the system refuses.
void keep_owner(const std::filesystem::path& temp, const std::filesystem::path& target);
Status replace(const std::filesystem::path& temp, const std::filesystem::path& target);
// Like replace, but never over an existing entry: links the complete `temp`
// in as `target` and fails with EEXIST (`sys_errno()`) when `target` is
// there, whatever it is. `temp` stays; the caller removes it.
Status place_new(const std::filesystem::path& temp, const std::filesystem::path& target);

// Makes the entries of `folder` durable: after a rename into or out of it
// returns, a power cut may still lose the new name until the folder itself
// is synced. The folder "." when `folder` is empty.
Status sync_folder(const std::filesystem::path& folder);

// Reads a whole file.
Result<std::string> read(const std::filesystem::path& path);

// Reads a whole regular file of at most `max_bytes`, opened without following
// a link and without blocking: a FIFO, a device or a link is refused, never
// waited on, and a larger file is refused before anything is read.
Result<std::string> read_regular(const std::filesystem::path& path, uint64_t max_bytes);

}  // namespace lumivista::atomic_file
