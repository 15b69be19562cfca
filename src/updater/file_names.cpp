/*
 * Judges names by their text alone: which are program files, and which program file an archive
 * path, a backup or a staged copy stands for. The lookups all end in is_program_file_name, so a
 * name they return has passed that one check.
 */
#include "updater/file_names.hpp"

#include "common/safe_path.hpp"

namespace lumivista::updater {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool is_program_file_name(std::string_view name) {
  if (!is_safe_path_component(name)) return false;
  return name.ends_with(".exe") || name.ends_with(".dll") || name.ends_with(".bat");
}

std::optional<std::string> entry_file_name(std::string_view entry_name) {
  if (entry_name.empty() || entry_name.find('\0') != std::string_view::npos) return std::nullopt;
  if (is_separator(entry_name.front()) || is_separator(entry_name.back())) return std::nullopt;
  if (entry_name.size() >= 2 && is_ascii_letter(entry_name[0]) && entry_name[1] == ':') return std::nullopt;
  // Depth below the starting folder. a/../../b/x.exe goes 1, 0, -1 and is refused at the second
  // "..", though its last component alone would pass.
  long level = 0;
  std::string_view last;
  std::string_view rest = entry_name;
  for (;;) {
    size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    std::string_view part = rest.substr(0, end);
    if (part == "..") {
      if (--level < 0) return std::nullopt;
    } else if (!part.empty() && part != ".") {
      ++level;
    }
    // "." and ".." are remembered too, so x.exe/.. ends on ".." and is refused instead of giving
    // x.exe.
    if (!part.empty()) last = part;
    if (end == rest.size()) break;
    rest.remove_prefix(end + 1);
  }
  if (last == "." || last == ".." || !is_program_file_name(last)) return std::nullopt;
  return std::string(last);
}

namespace {

std::optional<std::string_view> program_before(std::string_view file_name, std::string_view suffix) {
  if (!file_name.ends_with(suffix)) return std::nullopt;
  // A view into file_name, valid only as long as that text. x.exe.old has 9 characters; less 4 for
  // the suffix, x.exe is left.
  std::string_view original = file_name.substr(0, file_name.size() - suffix.size());
  if (!is_program_file_name(original)) return std::nullopt;
  return original;
}

}  // namespace

std::optional<std::string_view> backed_up_program(std::string_view file_name) {
  return program_before(file_name, kBackupSuffix);
}

std::optional<std::string_view> staged_program(std::string_view file_name) {
  return program_before(file_name, kStagingSuffix);
}

}  // namespace lumivista::updater
