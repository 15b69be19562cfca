// Names from outside (album ids, job ids, file names) that become part of a
// path: one safe component, or nothing.
#pragma once

#include <string_view>

namespace lumivista {

// Not empty, not "." or "..", at most 255 bytes of valid UTF-8, no separator
// ("/", and "\" and ":" which Windows reads as separators or a drive), no
// control character.
bool is_safe_path_component(std::string_view name);

}  // namespace lumivista
