// Everything below a folder, for "nothing changed" checks: each entry's
// relative path with its kind, mode and (for files) content. The updater's
// lock file, which every run opens and leaves for the next, is no change.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/temp_dir.hpp"

namespace lumivista::test {

inline std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.path().filename() == "lumivista-updater.lock") continue;
    struct stat st{};
    ::lstat(e.path().c_str(), &st);
    std::string what = std::to_string(st.st_mode) + ":";
    if (S_ISREG(st.st_mode)) what += read_file(e.path());
    out[std::filesystem::relative(e.path(), root).string()] = what;
  }
  return out;
}

// Whether a file of this name lies anywhere below `root`.
inline bool found_below(const std::filesystem::path& root, const std::string& name) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.path().filename() == name) return true;
  }
  return false;
}

}  // namespace lumivista::test
