// Free disk space on Linux: statvfs, counting the blocks left to non-root users.
#include <sys/statvfs.h>

#include "platform/disk_space.hpp"

namespace lumivista::platform {

std::optional<uint64_t> available_disk_bytes(const std::filesystem::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace lumivista::platform
