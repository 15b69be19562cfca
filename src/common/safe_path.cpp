#include "common/safe_path.hpp"

#include <string>
#include <system_error>

#include "common/text.hpp"

namespace lumivista {

namespace fs = std::filesystem;

namespace {

// The absolute form of `p` when it names its folder plainly: no "..", which
// could step back through a link, so equal texts mean the same folder.
std::optional<fs::path> plain_absolute(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  for (const auto& part : abs)
    if (part == "..") return std::nullopt;
  abs = abs.lexically_normal();
  if (!abs.has_filename() && abs.has_parent_path() && abs != abs.root_path()) abs = abs.parent_path();
  return abs;
}

}  // namespace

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

bool lies_directly_in(const fs::path& folder, const fs::path& path) {
  if (text::has_control_character(path.native())) return false;
  if (auto abs = plain_absolute(path)) {
    if (!abs->has_filename()) return false;
    if (auto base = plain_absolute(folder); base && abs->parent_path() == *base) return true;
  }
  std::error_code ec;
  // As written, not lexically normalised: the system resolves a link before
  // the ".." after it, and so does canonical.
  fs::path abs = fs::absolute(path, ec);
  if (ec) return false;
  const fs::path name = abs.filename();
  if (name.empty() || name == "." || name == "..") return false;
  fs::path parent = fs::canonical(abs.parent_path(), ec);
  if (ec) return false;
  fs::path base = fs::canonical(folder, ec);
  return !ec && parent == base;
}

EntryCheck check_plain_entry(const fs::path& folder, const fs::path& path) {
  if (text::has_control_character(path.native())) return EntryCheck::ControlCharacter;
  if (!lies_directly_in(folder, path)) return EntryCheck::Outside;
  const fs::path name = path.filename();
  if (name == "." || name == "..") return EntryCheck::Outside;
  // The entry itself, never what a link leads to.
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) return EntryCheck::Link;
  return EntryCheck::Plain;
}

}  // namespace lumivista
