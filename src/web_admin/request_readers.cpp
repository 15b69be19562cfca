/*
 * Turns request bodies, query strings and header values into checked data. read_body collects a
 * body under a limit; parse_json_document makes one JSON value of a text, which json_member,
 * json_string and json_bool then search. For a form, multipart_boundary supplies the boundary for
 * a MultipartReader, whose next_part gives a part's head and read_data its bytes. Both draw input
 * through fill, which counts it against one limit for the whole form, and an error recorded by
 * fail_with is repeated by later calls.
 */
#include "web_admin/request_readers.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/url.hpp"

namespace lumivista::web_admin {

namespace {

// Size of the stack buffer for one read, in read_body and in MultipartReader::fill.
constexpr size_t kReadPiece = 65'536;
constexpr size_t kMaxPartHead = 8192;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string media_type(std::string_view content_type) {
  // Without a ";" the find gives npos and substr takes the whole value.
  return text::ascii_lower(trim_ows(content_type.substr(0, content_type.find(';'))));
}

// Parameters of a header value such as `form-data; name="a"; filename=b`,
// names lower-cased, quoted values unescaped.
std::map<std::string, std::string> header_params(std::string_view value) {
  // Each round starts with i on a ";" and ends with i on the next one or at npos. emplace keeps
  // the first of two parameters with the same name.
  std::map<std::string, std::string> out;
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t eq = value.find('=', i);
    size_t semi = value.find(';', i);
    // A piece with no "=" before the next ";" is no parameter and is skipped; when no ";" follows
    // either, i becomes npos and the loop ends.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    std::string name = text::ascii_lower(trim_ows(value.substr(i, eq - i)));
    size_t j = eq + 1;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      // Quoted text is walked by character, so a ";" inside it does not end the value: name="a;b"
      // gives a;b. A backslash makes the next character literal, and a missing closing quote takes
      // the rest of the text.
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v += value[j];
      }
      // The search goes on from the closing quote, past any ";" within the quotes.
      semi = value.find(';', j);
    } else {
      semi = value.find(';', j);
      v = std::string(trim_ows(value.substr(j, semi == std::string_view::npos ? std::string_view::npos : semi - j)));
    }
    out.emplace(std::move(name), std::move(v));
    i = semi;
  }
  return out;
}

// Reads one value of any kind and calls itself for array items and object members, so the ban on
// repeated keys holds at every depth. The first error ends the whole read.
Result<JsonValue> read_strict(JsonReader& r) {
  auto kind = r.peek();
  if (!kind) return fail(kind.error());
  JsonValue v;
  v.kind = *kind;
  switch (*kind) {
    case JsonKind::Null:
      if (auto s = r.read_null(); !s) return fail(s.error());
      return v;
    case JsonKind::Bool: {
      auto b = r.read_bool();
      if (!b) return fail(b.error());
      v.boolean = *b;
      return v;
    }
    case JsonKind::Number: {
      auto n = r.read_number();
      if (!n) return fail(n.error());
      v.number = *n;
      return v;
    }
    case JsonKind::String: {
      auto s = r.read_string();
      if (!s) return fail(s.error());
      v.string = std::move(*s);
      return v;
    }
    case JsonKind::Array: {
      if (auto s = r.begin_array(); !s) return fail(s.error());
      for (;;) {
        auto more = r.next_element();
        if (!more) return fail(more.error());
        if (!*more) return v;
        auto item = read_strict(r);
        if (!item) return item;
        v.items.push_back(std::move(*item));
      }
    }
    case JsonKind::Object: {
      if (auto s = r.begin_object(); !s) return fail(s.error());
      std::set<std::string, std::less<>> seen;
      for (;;) {
        auto key = r.next_key();
        if (!key) return fail(key.error());
        if (!*key) return v;
        // Checked before the member's value is read, so the error carries the reader's position
        // near the repeated key. Each object has its own set; the same key in a nested object is
        // fine.
        if (!seen.insert(**key).second) return fail(r.error_here(fmt::format("duplicate field `{}`", **key)));
        auto member = read_strict(r);
        if (!member) return member;
        v.members.emplace_back(std::move(**key), std::move(*member));
      }
    }
  }
  return v;
}

}  // namespace

// A body held in memory is only measured and copied; otherwise it is drawn piece by piece from the
// source. On any outcome but success, bytes is empty, so no caller sees half a body.
BodyRead read_body(const Request& req, size_t limit) {
  BodyRead out;
  if (!req.body_source) {
    if (req.body.size() > limit) out.outcome = BodyRead::Outcome::TooLarge;
    else out.bytes = req.body;
    return out;
  }
  // An announced length over the limit is refused before anything is read. The loop below still
  // counts, since the length may not be announced at all.
  if (auto length = req.body_source->announced_length(); length && *length > limit) {
    out.outcome = BodyRead::Outcome::TooLarge;
    return out;
  }
  char piece[kReadPiece];
  for (;;) {
    auto got = req.body_source->read(piece, sizeof piece);
    if (!got) {
      // The source reports its own cap only through this text, so the wording must match it or the
      // outcome becomes Failed instead of TooLarge.
      bool cap = got.error().to_string() == "length limit exceeded";
      out.outcome = cap ? BodyRead::Outcome::TooLarge : BodyRead::Outcome::Failed;
      out.error = got.error().to_string();
      out.bytes.clear();
      return out;
    }
    if (*got == 0) return out;
    // Tested before the append, so bytes never grows beyond the limit; a body of exactly the limit
    // passes.
    if (out.bytes.size() + *got > limit) {
      out.outcome = BodyRead::Outcome::TooLarge;
      out.bytes.clear();
      return out;
    }
    out.bytes.append(piece, *got);
  }
}

bool is_json_content_type(std::string_view content_type) {
  // "application/problem+json; charset=utf-8" is reduced to "application/problem+json" and
  // accepted; "text/json" is not.
  std::string type = media_type(content_type);
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

Result<JsonValue> parse_json_document(std::string_view text) {
  JsonReader r(text);
  auto v = read_strict(r);
  if (!v) return v;
  // Reading stops at the end of the first value, so finish() is what refuses further text after
  // it.
  if (auto s = r.finish(); !s) return fail(s.error());
  return v;
}

// The pointer refers into the given value and lasts no longer than it does. Anything but an object
// gives null, as a missing key does.
const JsonValue* json_member(const JsonValue& value, std::string_view key) {
  if (value.kind != JsonKind::Object) return nullptr;
  for (const auto& [k, v] : value.members) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::optional<std::string> json_string(const JsonValue& value, std::string_view key) {
  const JsonValue* m = json_member(value, key);
  // An absent key, a null and a value of another kind all give nullopt; a caller who must tell
  // them apart needs json_member.
  if (!m || m->kind != JsonKind::String) return std::nullopt;
  return m->string;
}

std::optional<bool> json_bool(const JsonValue& value, std::string_view key) {
  const JsonValue* m = json_member(value, key);
  if (!m || m->kind != JsonKind::Bool) return std::nullopt;
  return m->boolean;
}

Result<std::map<std::string, std::string>> read_query(std::string_view query,
                                                      std::span<const std::string_view> fields) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", are passed over.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Only the first "=" splits: "a=b=c" gives the value "b=c", and a key without "=" gets an
    // empty value.
    std::string key_text(pair.substr(0, eq)), value_text(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    // "+" becomes a space before percent-decoding, so an encoded plus survives: "a+b%2Bc" gives "a
    // b+c".
    std::replace(key_text.begin(), key_text.end(), '+', ' ');
    std::replace(value_text.begin(), value_text.end(), '+', ' ');
    auto key = url::percent_decode_strict(key_text);
    if (!key) return fail(fmt::format("invalid percent-encoding in `{}`", key_text));
    // Fields not asked for are dropped before their value is decoded, so a bad value or a repeat
    // there is no error; a badly encoded key is one in any field.
    if (std::find(fields.begin(), fields.end(), *key) == fields.end()) continue;
    auto value = url::percent_decode_strict(value_text);
    if (!value || !text::is_valid_utf8(*value)) return fail(fmt::format("invalid value for field `{}`", *key));
    if (!out.emplace(*key, std::move(*value)).second) return fail(fmt::format("duplicate field `{}`", *key));
  }
  return out;
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  // Compared without parameters and case, so "Multipart/Form-Data; boundary=x" is taken.
  if (media_type(content_type) != "multipart/form-data") return std::nullopt;
  auto params = header_params(content_type);
  auto it = params.find("boundary");
  // RFC 2046: 1 to 70 characters.
  if (it == params.end() || it->second.empty() || it->second.size() > 70) return std::nullopt;
  return it->second;
}

// The line end is part of the delimiter, so it never counts as part data. Boundary "XYZ" gives a
// delimiter of 7 characters: CR, LF, two dashes and the three letters.
MultipartReader::MultipartReader(const Request& request, std::string boundary, size_t limit)
    : request_(request), delimiter_("\r\n--" + boundary), limit_(limit) {
  // The first delimiter need not follow a line end: start as if one came.
  buf_ = "\r\n";
}

// Records the reason so that fill, next_part and read_data refuse from then on instead of going on
// from a half-read buffer.
Status MultipartReader::fail_with(std::string why) {
  failed_ = why;
  return fail(std::move(why));
}

// Adds input to buf_ or fails; success means that the buffer has grown. The end of the input is an
// error here, because callers ask for more only while the form is unfinished.
Status MultipartReader::fill() {
  if (failed_) return fail(*failed_);
  if (!request_.body_source) {
    // A body held in memory comes whole, once.
    if (consumed_ >= request_.body.size()) return fail_with("unexpected end of form");
    if (request_.body.size() > limit_) return fail_with("length limit exceeded");
    buf_ += request_.body;
    consumed_ = request_.body.size();
    return ok();
  }
  char piece[kReadPiece];
  // Asks for at most one byte beyond the limit, enough to notice an excess. With limit 100 and 100
  // consumed it wants 1: a byte makes 101 and fails as too long, while none means the form broke
  // off.
  size_t want = std::min(sizeof piece, limit_ - consumed_ + 1);
  auto got = request_.body_source->read(piece, want);
  if (!got) return fail_with(got.error().to_string());
  if (*got == 0) return fail_with("unexpected end of form");
  consumed_ += *got;
  if (consumed_ > limit_) return fail_with("length limit exceeded");
  buf_.append(piece, *got);
  return ok();
}

Result<std::optional<MultipartReader::Part>> MultipartReader::next_part() {
  if (failed_) return fail(*failed_);
  if (done_) return std::optional<Part>{};
  // Data the caller left unread is read and dropped, which puts the buffer just behind the next
  // delimiter.
  if (in_part_) {
    if (auto skipped = read_data(); !skipped) return fail(skipped.error());
  }
  if (!started_) {
    // Skip a preamble up to the first delimiter.
    for (;;) {
      auto at = buf_.find(delimiter_);
      if (at != std::string::npos) {
        buf_.erase(0, at + delimiter_.size());
        break;
      }
      // Keeps a tail as long as the delimiter, in case one has begun at the end of the buffer.
      if (buf_.size() > delimiter_.size()) buf_.erase(0, buf_.size() - delimiter_.size());
      if (auto s = fill(); !s) return fail(s.error());
    }
    started_ = true;
  }
  // After a delimiter: "--" ends the form, else padding and a line end.
  while (buf_.size() < 2) {
    if (auto s = fill(); !s) return fail(s.error());
  }
  if (buf_.starts_with("--")) {
    // Text after the closing delimiter is left unread, and later calls again give no part.
    done_ = true;
    return std::optional<Part>{};
  }
  size_t head_end;
  for (;;) {
    head_end = buf_.find("\r\n\r\n");
    // The part's head may be empty: a line end right after the delimiter
    // line.
    if (buf_.starts_with("\r\n\r\n")) head_end = 0;
    if (head_end != std::string::npos) break;
    // Keeps a head whose blank line does not come from being gathered up to the form's limit.
    if (buf_.size() > kMaxPartHead) return fail(fail_with("part head too large").error());
    if (auto s = fill(); !s) return fail(s.error());
  }
  // The two extra characters keep the last header's line end, so the find below succeeds even when
  // head_end is 0.
  std::string_view head = std::string_view(buf_).substr(0, head_end + 2);
  auto first_eol = head.find("\r\n");
  // Only spaces and tabs may stand between the boundary and the line end. This also refuses a
  // longer boundary that merely begins with ours, such as "XYZ1" for "XYZ".
  if (!trim_ows(head.substr(0, first_eol)).empty()) return fail(fail_with("invalid delimiter line").error());
  head.remove_prefix(first_eol + 2);

  Part part;
  bool has_disposition = false;
  while (!head.empty()) {
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = text::ascii_lower(trim_ows(line.substr(0, colon)));
    std::string_view value = trim_ows(line.substr(colon + 1));
    if (name == "content-disposition") {
      if (media_type(value) != "form-data") return fail(fail_with("part is not form-data").error());
      auto params = header_params(value);
      has_disposition = true;
      // The name stays at its default when the parameter is absent; that alone does not refuse the
      // part.
      if (auto it = params.find("name"); it != params.end()) part.name = it->second;
      if (auto it = params.find("filename"); it != params.end()) part.filename = it->second;
    } else if (name == "content-type") {
      part.content_type = std::string(value);
    }
  }
  if (!has_disposition) return fail(fail_with("part without Content-Disposition").error());
  // Drops the head with its blank line, 4 characters from head_end, so the buffer starts at the
  // part's data.
  buf_.erase(0, head_end + 4);
  in_part_ = true;
  return std::optional<Part>(std::move(part));
}

Result<std::string> MultipartReader::read_data() {
  if (failed_) return fail(*failed_);
  // Also the answer to a second read of the same part. It is not recorded, so next_part still
  // works afterwards.
  if (!in_part_) return fail("no part to read");
  std::string data;
  for (;;) {
    auto at = buf_.find(delimiter_);
    if (at != std::string::npos) {
      data.append(buf_, 0, at);
      // Removes the delimiter too, leaving the buffer where next_part expects it: at the closing
      // "--" or the line end.
      buf_.erase(0, at + delimiter_.size());
      in_part_ = false;
      return data;
    }
    // Keep what could be the start of a delimiter split across two reads.
    if (buf_.size() > delimiter_.size()) {
      // With a 7-character delimiter and 10 characters buffered, 3 are surely data and move out;
      // the other 7 wait for the next fill.
      size_t safe = buf_.size() - delimiter_.size();
      data.append(buf_, 0, safe);
      buf_.erase(0, safe);
    }
    if (auto s = fill(); !s) return fail(s.error());
  }
}

}  // namespace lumivista::web_admin
