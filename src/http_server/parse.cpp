/*
 * Turns raw bytes into a request in stages: find_head_end tells when a whole head has arrived,
 * parse_head checks and splits it and settles the body's framing, and ChunkedDecoder::feed strips
 * the chunk framing from a body sent that way. The first two keep nothing between calls, while the
 * decoder holds its position in members, so its input may be split at any byte. A refused head
 * gives a HeadError with the status to answer; a refused chunked body leaves the decoder in Error
 * or OverCap.
 */
#include "http_server/parse.hpp"

#include <algorithm>
#include <charconv>

#include "common/text.hpp"
#include "common/url.hpp"

namespace lumivista::http_server {

namespace {

constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kMaxTrailerBytes = 8192;

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The empty test is needed because all_of holds for an empty range.
bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The next line of the head without its line end; lines end in CRLF or LF.
std::optional<std::string_view> next_line(std::string_view& rest) {
  auto lf = rest.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = rest.substr(0, lf);
  rest.remove_prefix(lf + 1);
  // Only one CR goes with the LF; another before it stays in the line, for the caller's character
  // checks to refuse.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Whether a comma-separated header value lists `word` (case-insensitive).
bool lists(std::string_view value, std::string_view word) {
  while (!value.empty()) {
    auto comma = value.find(',');
    // Only the listed value is folded, so `word` must be given in lower case.
    if (text::ascii_lower(trim_ows(value.substr(0, comma))) == word) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<size_t> find_head_end(std::string_view bytes, size_t searched_from) {
  // Step back so a line end split across two reads is found.
  size_t i = searched_from > 3 ? searched_from - 3 : 0;
  // Empty lines before the request line are skipped, not taken as the end.
  size_t start = 0;
  while (start < bytes.size() && (bytes[start] == '\r' || bytes[start] == '\n')) ++start;
  // Scanning from past the leading line ends keeps a CRLF CRLF sent ahead of the request line from
  // passing for the end of a head.
  i = std::max(i, start);
  for (; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
    // For "a\r\n\r\n" the LF at 2 is followed by CR LF, which gives 5, the offset of the first
    // byte after the head.
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

// The head must include its closing empty line: next_line gives none for a last line without LF,
// so such a field would be dropped without an error.
std::variant<RequestHead, HeadError> parse_head(std::string_view head) {
  while (!head.empty() && (head.front() == '\r' || head.front() == '\n')) head.remove_prefix(1);
  RequestHead out;
  auto request_line = next_line(head);
  if (!request_line) return HeadError{400};
  if (request_line->size() > kMaxRequestLineBytes) return HeadError{414};

  // method SP target SP HTTP/1.x
  std::string_view line = *request_line;
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed, so "GET /a b HTTP/1.1" gives 400. A missing first space
  // carries over into sp2, and one test covers both.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return HeadError{400};
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  if (!is_token(method)) return HeadError{400};
  // Taken as unsigned, bytes from 0x80 up pass; as negative chars they would fall under the 0x20
  // test.
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return HeadError{400};
  }
  // The origin form ("/path?query"), or the absolute form that HTTP/1.1
  // servers must take too ("http://host/path?query"): its path is the
  // target and its authority stands in for the Host field.
  std::optional<std::string_view> authority;
  // Owns the rebuilt path while `target` is a view into it, so it has to live until out.target is
  // copied.
  std::string absolute_path;
  if (target.empty()) return HeadError{400};
  if (target.front() != '/') {
    auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return HeadError{400};
    std::string scheme = text::ascii_lower(target.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return HeadError{400};
    std::string_view rest = target.substr(scheme_end + 3);
    auto end = rest.find_first_of("/?");
    authority = rest.substr(0, end);
    if (authority->empty() || authority->find('@') != std::string_view::npos) return HeadError{400};
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    absolute_path = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
    target = absolute_path;
  }
  // The length test comes first and makes the indexes 5 to 7 valid.
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return HeadError{400};
  }
  if (version[5] != '1') return HeadError{505};
  out.method = std::string(method);
  out.target = std::string(target);
  out.minor_version = version[7] - '0';

  size_t fields = 0;
  while (auto field = next_line(head)) {
    if (field->empty()) break;
    if (++fields > kMaxHeaderFields) return HeadError{431};
    // A continuation line (obsolete folding) is refused, as RFC 9112 allows.
    if (field->front() == ' ' || field->front() == '\t') return HeadError{400};
    auto colon = field->find(':');
    if (colon == std::string_view::npos) return HeadError{400};
    std::string_view name = field->substr(0, colon), value = trim_ows(field->substr(colon + 1));
    // A space before the colon is no token character, so "Host : x" is refused here rather than
    // trimmed.
    if (!is_token(name)) return HeadError{400};
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return HeadError{400};
    }
    out.headers.add(std::string(name), std::string(value));
  }
  if (authority) out.headers.set("Host", std::string(*authority));

  // Framing. A request with both Transfer-Encoding and Content-Length, or
  // with two different lengths, is the stuff of request smuggling: refused.
  bool has_te = out.headers.has("Transfer-Encoding");
  size_t lengths = out.headers.count("Content-Length");
  if (has_te) {
    if (lengths > 0 || out.minor_version == 0) return HeadError{400};
    if (out.headers.count("Transfer-Encoding") != 1) return HeadError{501};
    // The whole value is compared, so a list such as "gzip, chunked" gets 501 as well.
    if (text::ascii_lower(out.headers.value("Transfer-Encoding")) != "chunked") return HeadError{501};
    out.framing = Framing::Chunked;
  } else if (lengths > 0) {
    std::optional<uint64_t> length;
    for (const auto& [n, v] : out.headers.items()) {
      if (!same_header_name(n, "Content-Length")) continue;
      uint64_t x = 0;
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
      // Catches a number too big for 64 bits through `ec`, and trailing text such as "5x" or "5,
      // 5" through `ptr`. Repeated fields pass only when their numbers agree.
      if (v.empty() || ec != std::errc() || ptr != v.data() + v.size()) return HeadError{400};
      if (length && *length != x) return HeadError{400};
      length = x;
    }
    out.content_length = *length;
    out.framing = *length > 0 ? Framing::Length : Framing::None;
  }

  std::string connection = out.headers.value("Connection");
  out.keep_alive = out.minor_version >= 1 ? !lists(connection, "close") : lists(connection, "keep-alive");
  out.expect_continue = out.minor_version >= 1 && text::ascii_lower(out.headers.value("Expect")) == "100-continue";
  return out;
}

// Each chunk goes through Size, Data and DataEnd; a chunk of size 0 leads to Trailer and Done
// instead. "5\r\nhello\r\n0\r\n\r\n" appends "hello" and returns 15, and bytes after that are left
// to the caller. Data already appended stays in `out` even if a later chunk is refused.
size_t ChunkedDecoder::feed(std::string_view in, std::string& out) {
  size_t used = 0;
  while (used < in.size() && state_ != State::Done && state_ != State::Error && state_ != State::OverCap) {
    char c = in[used];
    switch (state_) {
      case State::Size: {
        // Hex digits, then an optional extension, then the line end.
        ++line_bytes_;
        // Counted across calls, this bounds an extension that never ends: a line may take 4096
        // bytes with its line end.
        if (line_bytes_ > kMaxChunkLine) {
          state_ = State::Error;
          break;
        }
        ++used;
        if (c == '\n') {
          if (!size_digits_) {
            state_ = State::Error;
            break;
          }
          line_bytes_ = 0;
          size_digits_ = size_ext_ = cr_ = false;
          // Subtracting keeps the test from overflowing, as taken_ never passes cap_. With a cap
          // of 10 and 8 taken, a chunk of 2 fits and one of 5 is OverCap.
          if (left_ > cap_ - taken_) {
            state_ = State::OverCap;
            break;
          }
          taken_ += left_;
          state_ = left_ == 0 ? State::Trailer : State::Data;
          break;
        }
        if (cr_) {  // a CR not followed by LF
          state_ = State::Error;
          break;
        }
        if (c == '\r') {
          cr_ = true;
        } else if (size_ext_) {
          // extension text is skipped
        } else if (int d = url::hex_digit_value(c); d >= 0) {
          // The top four bits must be free before the shift, or the size would wrap to a small
          // one. Leading zeros do no harm.
          if (left_ > (UINT64_MAX >> 4)) {
            state_ = State::Error;
            break;
          }
          // left_ starts each size line at 0, since Data has run it down: "1a" makes 1, then 16 +
          // 10 = 26.
          left_ = (left_ << 4) | static_cast<uint64_t>(d);
          size_digits_ = true;
        } else if ((c == ';' || c == ' ' || c == '\t') && size_digits_) {
          // From here the rest of the line is skipped, so "5 5" is a size of 5, not 55.
          size_ext_ = true;
        } else {
          state_ = State::Error;
        }
        break;
      }
      case State::Data: {
        // A chunk longer than the input keeps the state at Data, and the next call goes on with
        // what is left.
        size_t take = static_cast<size_t>(std::min<uint64_t>(left_, in.size() - used));
        out.append(in.substr(used, take));
        used += take;
        left_ -= take;
        if (left_ == 0) state_ = State::DataEnd;
        break;
      }
      case State::DataEnd:
        ++used;
        if (c == '\r' && !cr_) {
          cr_ = true;
        } else if (c == '\n') {
          // Size uses the same flag, and left set it would refuse the first digit of the next size
          // line.
          cr_ = false;
          state_ = State::Size;
        } else {
          state_ = State::Error;
        }
        break;
      case State::Trailer:
        // Trailer fields are skipped; an empty line ends the body.
        ++used;
        // The limit is on all trailer lines together, line ends included.
        if (++trailer_bytes_ > kMaxTrailerBytes) {
          state_ = State::Error;
        } else if (c == '\n') {
          // CRs are not counted, so a line of only CR LF has length 0 and ends the body.
          state_ = line_bytes_ == 0 ? State::Done : State::Trailer;
          line_bytes_ = 0;
        } else if (c != '\r') {
          ++line_bytes_;
        }
        break;
      case State::Done:
      case State::Error:
      case State::OverCap:
        break;
    }
  }
  return used;
}

}  // namespace lumivista::http_server
