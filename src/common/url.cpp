/*
 * Encodes and decodes percent-escaped text and turns a typed address into a normalised Url. parse
 * cleans the input, cuts off the scheme, then splits the rest into user info, host, port, path,
 * query and fragment; parse_host checks the host, parse_path resolves the path, and encode_set
 * escapes what the other text parts may not hold. The Url methods join the stored parts again
 * without encoding them a second time, so a Url filled by hand must already hold encoded parts. No
 * state is shared between calls.
 */
#include "common/url.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"

namespace lumivista::url {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Takes raw text: '%' is encoded as well, so an already encoded "a%20b" would become "a%2520b".
// The bytes are unsigned, which keeps c >> 4 within 0..15 as an index into kHex; 0xED gives "%ED".
std::string encode_unreserved(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The percent-encode sets of the URL Standard, for special schemes.
enum class Set { Fragment, Query, Path, Userinfo };

// '%' is in none of the sets, so escapes already present in an address stay as they are. The sets
// differ by what would end or confuse the part: '?' is encoded in a path but stays in a query.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;  // C0 controls, DEL and every non-ASCII byte
  switch (set) {
    case Set::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case Set::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}';
    case Set::Userinfo:
      // Adds the separators of the authority to the path set, so that a ':' or '@' inside a user
      // name or password is not taken for the one that ends it.
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return true;
}

std::string encode_set(std::string_view s, Set set) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Runs on the decoded host, so "%2F" is refused as '/'. A '%' that is still there after decoding,
// from a broken escape, is refused too.
bool is_forbidden_domain_byte(unsigned char c) {
  if (c < 0x20 || c == 0x7F) return true;
  switch (c) {
    case ' ': case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// One part of an IPv4 address: decimal, 0x-hex or 0-octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  // The prefix picks the base: "0x1F" is 31, "017" is 15, and a lone "0" stays decimal.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    base = 8;
  }
  // Only a bare "0x" gets here empty, and it counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d = hex_digit_value(c);
    // hex_digit_value also knows a to f, so the base check is what refuses "1f" as decimal and
    // "08" as octal.
    if (d < 0 || d >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // stays "too large" without overflow
  }
  return value;
}

// Gives one part more than there are dots, empty ones included: "a..b" gives "a", "" and "b". The
// result is never empty, so callers may use back() unchecked. The parts point into host.
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(host.substr(start));
      break;
    }
    parts.push_back(host.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// A host whose last label is a number is an IPv4 address, whatever else it holds.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is ignored, so "1.2.3.4." is still judged by its "4".
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), [](char c) { return hex_digit_value(c) >= 0; });
  }
  return false;
}

// Accepts one to four numbers. Those before the last give one byte each and the last fills the
// bytes that remain: "127.1" becomes 127.0.0.1.
Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  // The last number may use 5 - n bytes: with four numbers the limit is 256, with two it is 2^24,
  // with one 2^32. An oversized part, held at 2^32 by parse_ipv4_number, fails even the widest
  // limit.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  std::uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 0xFF, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF,
                     ipv4 & 0xFF);
}

// Decoding comes first, so that the later checks see the real bytes and an escaped digit or
// separator is judged like a plain one. Only then is the host lower-cased and tested for being an
// IPv4 address.
Result<std::string> parse_host(std::string_view input) {
  if (input.empty()) return fail("empty host");
  if (input.front() == '[') {
    if (input.size() < 3 || input.back() != ']') return fail("invalid IPv6 address");
    std::string_view inner = input.substr(1, input.size() - 2);
    bool has_colon = false;
    for (char c : inner) {
      if (c == ':') has_colon = true;
      else if (hex_digit_value(c) < 0 && c != '.') return fail("invalid IPv6 address");
    }
    if (!has_colon) return fail("invalid IPv6 address");
    return text::ascii_lower(input);
  }
  std::string host = percent_decode(input);
  if (!text::is_valid_utf8(host)) return fail("invalid international domain name");
  for (unsigned char c : host) {
    if (c < 0x80 && is_forbidden_domain_byte(c)) return fail("invalid domain character");
  }
  host = text::ascii_lower(host);
  if (host.empty()) return fail("empty host");
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

bool is_single_dot(std::string_view s) { return s == "." || text::ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  std::string l = text::ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Resolves dot segments on a stack: "/a/b/../c" pushes a and b, drops b, then pushes c and gives
// "/a/c". A backslash separates like a slash, and empty segments are kept, so "/a//b" is
// unchanged.
std::string parse_path(std::string_view input) {
  if (!input.empty() && (input.front() == '/' || input.front() == '\\')) input.remove_prefix(1);
  std::vector<std::string> segments;
  size_t start = 0;
  for (;;) {
    size_t sep = input.find_first_of("/\\", start);
    bool at_end = sep == std::string_view::npos;
    std::string_view buffer = input.substr(start, at_end ? std::string_view::npos : sep - start);
    if (is_double_dot(buffer)) {
      // A ".." above the root is ignored. At the end of the path an empty segment takes its place
      // to keep the trailing slash: "/a/b/.." gives "/a/".
      if (!segments.empty()) segments.pop_back();
      if (at_end) segments.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (at_end) segments.emplace_back();
    } else {
      segments.push_back(encode_set(buffer, Set::Path));
    }
    if (at_end) break;
    start = sep + 1;
  }
  std::string path;
  for (const auto& s : segments) {
    path += '/';
    path += s;
  }
  return path.empty() ? "/" : path;
}

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

}  // namespace

std::string encode_path_segment(std::string_view segment) { return encode_unreserved(segment); }

std::string encode_query_value(std::string_view value) { return encode_unreserved(value); }

// Differs from encode_query_value in two characters besides the space: '*' stays and '~' is
// encoded, so "a b~" gives "a+b%7E".
std::string encode_form_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                c == '.' || c == '_';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string build_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Testing the output is enough to place the '&', since even a pair with empty key and value
    // has written "=".
    if (!out.empty()) out += '&';
    out += encode_query_value(key);
    out += '=';
    out += encode_query_value(value);
  }
  return out;
}

std::string join(std::string_view base, std::string_view path) {
  std::string out(base);
  out += path;
  return out;
}

// Tests whether a port is present, not its value, so an explicit port 0 is returned as 0. A scheme
// other than http or https without a port also gives 0.
std::uint16_t Url::effective_port() const { return port ? *port : default_port(scheme); }

// User info is left out, so a password in the address does not end up in the origin.
std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

// For other schemes opaque is returned whole, and parse does not split it, so a '#' in it stays.
std::string Url::without_fragment() const {
  if (!is_http()) return scheme + ":" + opaque;
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += host;
  if (port) out += fmt::format(":{}", *port);
  out += request_target();
  return out;
}

std::string Url::serialize() const {
  std::string out = without_fragment();
  if (is_http() && fragment) out += "#" + *fragment;
  return out;
}

std::string Url::request_target() const {
  std::string out = path;
  // A query that is present but empty still writes its '?': "/a?" and "/a" remain different
  // addresses.
  if (query) out += "?" + *query;
  return out;
}

Result<Url> parse(std::string_view text) {
  // Leading and trailing controls and spaces are dropped, tabs and line
  // breaks removed anywhere, as a browser does with a typed address.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // The views taken below point into this copy, so it must outlive the parsing; the parts stored
  // in url are strings of their own.
  std::string input;
  input.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  // The scheme must start with a letter and end at the first colon. "localhost:8080" thus parses
  // as scheme "localhost" with opaque "8080", so callers that need a web address must check
  // is_http().
  size_t colon = input.find(':');
  if (input.empty() || !is_alpha(input[0]) || colon == std::string::npos) {
    return fail("relative URL without a base");
  }
  for (size_t i = 1; i < colon; ++i) {
    char c = input[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return fail("relative URL without a base");
    }
  }
  Url url;
  url.scheme = text::ascii_lower(std::string_view(input).substr(0, colon));
  std::string_view rest = std::string_view(input).substr(colon + 1);
  if (!url.is_http()) {
    url.opaque = std::string(rest);
    return url;
  }

  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  size_t auth_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);

  // The last '@' ends the user info, and earlier ones are encoded: "a@b@host" gives user "a%40b"
  // and host "host". The first ':' splits user from password, so further colons belong to the
  // password.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t sep = info.find(':');
    std::string user = encode_set(info.substr(0, sep), Set::Userinfo);
    std::string pass = sep == std::string_view::npos ? "" : encode_set(info.substr(sep + 1), Set::Userinfo);
    url.userinfo = pass.empty() ? user : user + ":" + pass;
    if (authority.empty()) return fail("empty host");
  }

  std::string_view host_part = authority;
  std::optional<std::string_view> port_part;
  // An IPv6 address holds colons itself, so its port is looked for only after the closing bracket.
  // In other hosts the last colon starts the port, and one left in the host is refused by
  // parse_host.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    host_part = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid IPv6 address");
      port_part = after.substr(1);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host_part = authority.substr(0, c);
    port_part = authority.substr(c + 1);
  }

  auto host = parse_host(host_part);
  if (!host) return fail(host.error());
  url.host = std::move(*host);

  // "host:" with nothing after the colon counts as having no port.
  if (port_part && !port_part->empty()) {
    std::uint32_t value = 0;
    for (char c : *port_part) {
      if (!is_digit(c)) return fail("invalid port number");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so value stays far below the 32-bit limit however long the port
      // text is.
      if (value > 65535) return fail("invalid port number");
    }
    // Port 443 is dropped for https but kept for http. Leading zeros vanish with the conversion,
    // so "0443" is treated the same.
    if (value != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(value);
  }

  // Whichever of '?' and '#' comes first ends the path. After a '#' a '?' is plain fragment text,
  // so "#a?b" sets no query.
  size_t q = rest.find_first_of("?#");
  url.path = parse_path(rest.substr(0, q));
  if (q != std::string_view::npos) {
    rest = rest.substr(q);
    if (rest.front() == '?') {
      size_t hash = rest.find('#');
      // For "?a=1#top" hash is 4, so three characters from position 1 give "a=1" and rest becomes
      // "#top".
      url.query = encode_set(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                             Set::Query);
      rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
    }
    if (!rest.empty() && rest.front() == '#') url.fragment = encode_set(rest.substr(1), Set::Fragment);
  }
  return url;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once, without looking at its own output again: "%2541" gives "%41", not "A". The result
// may hold arbitrary bytes, which is why parse_host checks it for UTF-8 afterwards.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit_value(s[i + 1]), lo = hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// "%4" and "%zz" give nullopt, where percent_decode would keep them as text. Whether the decoded
// bytes are valid UTF-8 is left to the caller.
std::optional<std::string> percent_decode_strict(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_digit_value(s[i + 1]), lo = hex_digit_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace lumivista::url
