// Whole-file replacement: write a unique temporary file beside the target,
// fsync it, rename it over the target. Readers never see half a file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace lumivista::atomic_file {

// The temporary name used for `target` by this writer: beside it, unique per
// process and call, never ending in ".json".
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Writes `bytes` to `target` through a temporary file and a rename. On failure
// the old target is left as it was and the temporary file is removed.
Status write(const std::filesystem::path& target, std::string_view bytes);
// The same for a file that holds a secret: readable and writable by its owner
// only (0600) from the moment it exists.
Status write_owner_only(const std::filesystem::path& target, std::string_view bytes);

// The two steps apart, for callers whose failures carry their own texts.
// write_temp leaves nothing behind on failure.
Status write_temp(const std::filesystem::path& temp, std::string_view bytes, unsigned mode = 0644);
Status replace(const std::filesystem::path& temp, const std::filesystem::path& target);
// Like replace, but never over an existing entry: links the complete `temp`
// in as `target` and fails with EEXIST (`sys_errno()`) when `target` is
// there, whatever it is. `temp` stays; the caller removes it.
Status place_new(const std::filesystem::path& temp, const std::filesystem::path& target);

// Reads a whole file.
Result<std::string> read(const std::filesystem::path& path);

}  // namespace lumivista::atomic_file
