// Names from outside (album ids, job ids, file names) that become part of a
// path: one safe component, or nothing; and the one test of whether a path
// stays inside its folder.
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

}  // namespace lumivista
