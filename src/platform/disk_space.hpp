// Free space on a disk, as an unprivileged program may use it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace lumivista::platform {

// Bytes free for this program on the disk that holds `folder`; none when the
// system cannot tell.
std::optional<uint64_t> available_disk_bytes(const std::filesystem::path& folder);

}  // namespace lumivista::platform
