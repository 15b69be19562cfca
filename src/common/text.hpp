// Text helpers: UTF-8 validation, trimming, Unicode lower-casing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumivista::text {

bool is_valid_utf8(std::string_view s);
// Whether the text holds a control character: U+0000..U+001F, U+007F, or one
// of U+0080..U+009F written in UTF-8.
bool has_control_character(std::string_view s);
// Invalid sequences become U+FFFD, as a lossy decoder does.
std::string utf8_lossy(std::string_view s);
// Control characters (as above) and bytes that are no part of valid UTF-8
// written as \xNN, each byte; everything else, Korean and emoji included, as
// it is. A line of text from outside then stays one line and sends a terminal
// no sequence.
std::string escape_control_characters(std::string_view s);

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Full Unicode lower-casing (ICU, root locale). Input must be valid UTF-8.
std::string to_lower(std::string_view s);

// ASCII-only lower-casing, for protocol words.
std::string ascii_lower(std::string_view s);

// Escapes a text the way a JSON writer does (without the quotes).
std::string json_escape(std::string_view s);

// A list of texts as our logs show one: ["a", "b"], and [] when empty.
std::string quoted_list(const std::vector<std::string>& items);

// A text as messages quote it: in double quotes, with quotes, backslashes
// and control characters escaped (\n, \r, \t, else \u{1b}); everything else,
// Korean included, as it is.
std::string debug_quoted(std::string_view s);

}  // namespace lumivista::text
