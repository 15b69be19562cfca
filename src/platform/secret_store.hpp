// Data protection for the local machine (the machine scope of Windows' data
// protection): a secret is sealed with AES-256-GCM under a 32-byte machine
// key kept in an owner-only file, so every program of the installation can
// open it while a copy of the sealed file alone reveals nothing. A sealed blob
// starts with a magic prefix; a file without it is taken as plain text, the
// form older installations wrote.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace lumivista::platform {

// $ProgramData/LumiVista/machine.key (/var/lib/LumiVista/... without the
// variable).
std::filesystem::path machine_key_path();

// Whether `bytes` carry the sealed blob's prefix.
bool is_protected_blob(std::string_view bytes);

// Seals `plain`; the machine key is made (0600) when it does not exist yet.
Result<std::string> protect_data(std::string_view plain, const std::filesystem::path& key_file = machine_key_path());
// Opens a sealed blob; fails when the key is missing or the blob was altered
// or sealed under another key.
Result<std::string> unprotect_data(std::string_view blob, const std::filesystem::path& key_file = machine_key_path());

// Seals `plain` into `target`, replaced whole, owner-only.
Status write_protected_file(const std::filesystem::path& target, std::string_view plain,
                            const std::filesystem::path& key_file = machine_key_path());
// The secret of a file written by write_protected_file; a file without the
// blob's prefix is returned as it is.
Result<std::string> read_protected_file(const std::filesystem::path& path,
                                        const std::filesystem::path& key_file = machine_key_path());

}  // namespace lumivista::platform
