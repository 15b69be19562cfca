// URL helpers: percent-encoding of path segments and query values, query
// strings, joining a base address with a path, and a parser that reads an
// address the way browsers do (the WHATWG rules) for http and https.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace lumivista::url {

// Percent-encodes every byte except the RFC 3986 unreserved characters
// (A-Z a-z 0-9 - . _ ~), upper-case hex; a space becomes %20.
std::string encode_path_segment(std::string_view segment);
std::string encode_query_value(std::string_view value);
// A value in the form encoding of HTML forms: letters, digits and "*-._"
// stay, a space becomes "+", every other byte is percent-encoded.
std::string encode_form_value(std::string_view value);

// "k1=v1&k2=v2" with keys and values encoded; no leading '?'.
std::string build_query(const std::vector<std::pair<std::string, std::string>>& pairs);

// The base followed directly by the path, as plain text: nothing is trimmed
// and no slash is added or removed, so a base ending in '/' and a path
// starting with '/' give "//". The parser keeps that doubled slash.
std::string join(std::string_view base, std::string_view path);

// A parsed address. For http and https every part is normalised as a browser
// does it: lower-case scheme and host, default port dropped, dot segments
// resolved, and characters a path, query or fragment may not hold
// percent-encoded. Other schemes are kept as text after the scheme.
struct Url {
  std::string scheme;                // lower case, without ':'
  std::string userinfo;              // "user:pass" (encoded), empty when none
  std::string host;                  // lower case; IPv6 in brackets
  std::optional<std::uint16_t> port; // none when absent or the scheme's default
  std::string path;                  // starts with '/' for http(s)
  std::optional<std::string> query;  // without '?'
  std::optional<std::string> fragment;  // without '#'
  std::string opaque;                // everything after "scheme:" for other schemes

  bool is_http() const { return scheme == "http" || scheme == "https"; }
  // The port a connection uses: the explicit one or the scheme's default.
  std::uint16_t effective_port() const;
  // "scheme://host", with ":port" when the port is not the scheme's default.
  std::string origin() const;
  // The whole address, fragment included.
  std::string serialize() const;
  // The address a request goes to: no fragment.
  std::string without_fragment() const;
  // Path and query as they appear on the request line.
  std::string request_target() const;
};

// Parses an absolute address. The error names what is wrong ("relative URL
// without a base", "empty host", "invalid port number", ...).
Result<Url> parse(std::string_view text);

// Value of one hexadecimal digit, -1 for any other byte.
int hex_digit_value(char c);
// Percent-decoding; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view s);
// Percent-decoding that refuses a "%" not followed by two hexadecimal digits.
std::optional<std::string> percent_decode_strict(std::string_view s);

}  // namespace lumivista::url
