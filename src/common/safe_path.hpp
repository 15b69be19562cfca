// Names from outside (album ids, job ids, file names) that become part of a
// path: one safe component, or nothing; and the tests of whether a path stays
// inside its folder (by names) or is a plain entry directly in it (by the real
// folders, no link).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace lumivista {

// Not empty, not "." or "..", at most 255 bytes of valid UTF-8, no separator
// ("/", and "\" and ":" which Windows reads as separators or a drive), no
// control character.
bool is_safe_path_component(std::string_view name);

// `folder` joined with `name`, when `name` is one safe component and the
// result lies within `folder`; none otherwise. Callers word their own refusal.
std::optional<std::filesystem::path> child_path(const std::filesystem::path& folder, std::string_view name);

// Whether `path` names something below `folder` (the folder itself is not
// within it), both lexically normalised: "a/./b" is "a/b", and a ".." that
// climbs out of the folder ("/a/b/../c" against "/a/b") is outside. "/a/bc" is
// not within "/a/b". Paths of different forms (one absolute, one relative)
// are never within each other.
//
// Links are not resolved: this looks at names only, so it also answers for a
// path that does not exist yet (a file about to be written). A caller that
// must not follow a link out of the folder resolves both paths first
// (fs::canonical, or fs::weakly_canonical for a path still to be created) and
// asks about the results.
bool lies_within(const std::filesystem::path& folder, const std::filesystem::path& path);

// Whether `path` names an entry directly in `folder` (not the folder itself,
// nothing in a folder below it). Decided by the paths' texts when neither
// holds a ".." (which could step back through a link), so no system call is
// made; otherwise by the real folders both name, links in them resolved as
// the system resolves them (a ".." after a link steps back from where the
// link leads). A path holding a control character is never in: a NUL would
// end the path the system sees before the text looked at here.
bool lies_directly_in(const std::filesystem::path& folder, const std::filesystem::path& path);

// The strict test for a file that a record from outside names and that is
// then read or moved as that path: what keeps it from counting as a plain
// entry of the folder, the first fault found in this order.
enum class EntryCheck {
  Plain,             // directly in the folder, and not a link (or not there at all)
  ControlCharacter,  // the path holds a control character
  Outside,           // not directly in the folder (by lies_directly_in), or "." or ".."
  Link,              // directly in the folder, but a link that would lead elsewhere
};
EntryCheck check_plain_entry(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace lumivista
