#include "common/safe_path.hpp"

#include <string>

#include "common/text.hpp"

namespace lumivista {

namespace fs = std::filesystem;

bool is_safe_path_component(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (!text::is_valid_utf8(name)) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

std::optional<fs::path> child_path(const fs::path& folder, std::string_view name) {
  if (!is_safe_path_component(name)) return std::nullopt;
  fs::path child = folder / fs::path(std::string(name));
  if (!lies_within(folder, child)) return std::nullopt;
  return child;
}

bool lies_within(const fs::path& folder, const fs::path& path) {
  if (path.empty()) return false;
  // Empty when the two cannot be related (absolute against relative), "." for
  // the folder itself, a leading ".." when the path climbs out.
  fs::path rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

}  // namespace lumivista
