/*
 * Walks a JSON text once from front to back, with one byte index as the cursor. The typed reads
 * start from peek(), which clears a pending colon and white space and classifies the value by its
 * first byte without consuming it. Containers are driven by a begin call followed by next_key or
 * next_element until that reports the end; the begin and end steps keep the stack of first-element
 * flags and the remaining depth in balance. read_value recurses over the same calls to build a
 * tree, whose fields JsonValueReader then checks against one fixed position. Failures carry a line
 * and column worked out from the index.
 */
#include "common/json_reader.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "common/text.hpp"

namespace lumivista {

namespace {

// Just the four white space bytes JSON allows. A byte-order mark is not among them, so peek()
// meets its first byte and fails with "expected value".
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is not a hex digit; the caller must test for that before shifting
// the result into a code point.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to 0x10FFFF that is not a surrogate; parse_string_body has combined or
// refused surrogates before it calls this. The lead byte holds the top bits and the following
// bytes six bits apiece: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the UTF-8 sequence starting at s[i], or 0 when it is invalid.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only spell code points below 0x80,
  // which must take one byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused here, before the loop reads its
  // continuation bytes.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The lead byte alone does not rule out overlong forms, surrogates or values past 0x10FFFF, so
  // the decoded value is checked. E2 82 AC decodes to 0x20AC and passes; E0 80 80 decodes to 0 and
  // is refused.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}


}  // namespace

// Takes fmt's shortest digits apart into sign, digit string and decimal exponent, then places the
// point by hand. For 1.5e-7 the digits are "15" and the exponent is 1 - 7 = -6, which gives
// "0.00000015". NaN and the infinities leave first, as they have no digits to lay out.
std::string format_json_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, then laid out without an exponent.
  std::string s = fmt::format("{}", d);
  std::string sign;
  if (!s.empty() && s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  std::string digits;
  int exponent = 0;  // value = 0.digits * 10^exponent
  auto epos = s.find_first_of("eE");
  std::string mantissa = s.substr(0, epos);
  // The exponent text may carry a sign, as in "1e+20", which atoi accepts. Without an exponent
  // part, substr above took the whole string as the mantissa.
  int exp10 = epos == std::string::npos ? 0 : std::atoi(s.c_str() + epos + 1);
  auto dot = mantissa.find('.');
  std::string int_part = mantissa.substr(0, dot);
  std::string frac_part = dot == std::string::npos ? "" : mantissa.substr(dot + 1);
  digits = int_part + frac_part;
  // The point sits after the integer digits, shifted by the written exponent: "12.5" gives digits
  // "125" and exponent 2.
  exponent = static_cast<int>(int_part.size()) + exp10;
  // Strip leading zeros.
  size_t lead = 0;
  // Dropping a leading zero moves the first digit one place nearer the point, so the exponent
  // falls with it: "0.00015" starts as "000015" with exponent 1 and ends as "15" with -3. One
  // digit is kept so that zero remains "0".
  while (lead + 1 < digits.size() && digits[lead] == '0') {
    ++lead;
    --exponent;
  }
  digits.erase(0, lead);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Zero keeps its sign, so negative zero is shown as "-0.0".
  if (digits == "0") return sign + "0.0";
  std::string out;
  // Three layouts by where the point falls: before the digits (-3 and "15" give "0.00015"), after
  // them with zeros filled in (3 and "1" give "100.0"), or among them (2 and "125" give "12.5").
  if (exponent <= 0) {
    out = "0." + std::string(static_cast<size_t>(-exponent), '0') + digits;
  } else if (static_cast<size_t>(exponent) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(exponent) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<size_t>(exponent)) + "." + digits.substr(static_cast<size_t>(exponent));
  }
  return sign + out;
}

// Scalars are shown with their value, while arrays and objects are named by kind alone, so the
// length of a message does not grow with a container's contents.
std::string describe_json(const JsonValue& v) {
  switch (v.kind) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case JsonKind::Number:
      switch (v.number.kind) {
        case JsonNumber::Kind::Unsigned: return fmt::format("integer `{}`", v.number.u);
        case JsonNumber::Kind::Negative: return fmt::format("integer `{}`", v.number.i);
        case JsonNumber::Kind::Float: return fmt::format("floating point `{}`", format_json_double(v.number.f));
      }
      return "number";
    case JsonKind::String: return "string " + text::debug_quoted(v.string);
    case JsonKind::Array: return "sequence";
    case JsonKind::Object: return "map";
  }
  return "value";
}

std::string expected_names(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

JsonPos JsonReader::pos_of(size_t index) const {
  JsonPos p;
  size_t line_start = 0;
  for (size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = static_cast<uint32_t>(index - line_start);
  return p;
}

Error JsonReader::error_at(std::string message, JsonPos pos) const {
  return Error(fmt::format("{} at line {} column {}", message, pos.line, pos.column));
}

void JsonReader::skip_ws() {
  while (index_ < text_.size() && is_ws(text_[index_])) ++index_;
}

// next_key leaves the colon unread and sets the flag; the next peek() clears it here. That lets
// the value reads work the same inside objects, in arrays and at the top level. The flag is
// cleared only once the colon is consumed, so later calls do not look for a second one.
Status JsonReader::consume_colon_if_pending() {
  if (!colon_pending_) return ok();
  skip_ws();
  if (index_ >= text_.size()) return fail(error_at_peek("EOF while parsing an object"));
  if (text_[index_] != ':') return fail(error_at_peek("expected `:`"));
  ++index_;
  colon_pending_ = false;
  return ok();
}

// Calling it again before the value is consumed gives the same answer. On success index_ is at the
// value's first byte, so callers may read text_[index_] without a bounds check. Only that byte is
// judged: "nul" is reported as Null and fails later, in read_null.
Result<JsonKind> JsonReader::peek() {
  if (auto s = consume_colon_if_pending(); !s) return fail(s.error());
  skip_ws();
  if (index_ >= text_.size()) return fail(error_at_peek("EOF while parsing a value"));
  char c = text_[index_];
  switch (c) {
    case 'n': return JsonKind::Null;
    case 't':
    case 'f': return JsonKind::Bool;
    case '"': return JsonKind::String;
    case '[': return JsonKind::Array;
    case '{': return JsonKind::Object;
    default:
      if (c == '-' || is_digit(c)) return JsonKind::Number;
      return fail(error_at_peek("expected value"));
  }
}

// The caller has already consumed the first letter and passes the rest. The byte after the word is
// not examined: in "nullx" the word is accepted and the x is left for the next separator check or
// finish() to refuse.
Status JsonReader::parse_literal(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return fail(error_here("EOF while parsing a value"));
    char c = text_[index_++];
    if (c != expected) return fail(error_here("expected ident"));
  }
  return ok();
}

Result<std::string> JsonReader::parse_string_body() {
  // index_ is just past the opening quote.
  std::string out;
  for (;;) {
    if (index_ >= text_.size()) return fail(error_here("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      ++index_;
      return out;
    }
    // Raw control characters must be written as escapes. The byte is consumed before failing
    // because error_here reports the last byte read, which places the failure on the offending
    // byte; the other failures that advance first do so for the same reason.
    if (c < 0x20) {
      ++index_;
      return fail(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c == '\\') {
      ++index_;
      if (index_ >= text_.size()) return fail(error_here("EOF while parsing a string"));
      char e = text_[index_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          // Reads exactly four hex digits and leaves index_ after them. It is used a second time
          // for the low half of a surrogate pair.
          auto read_hex4 = [&]() -> Result<uint32_t> {
            uint32_t v = 0;
            for (int k = 0; k < 4; ++k) {
              if (index_ >= text_.size()) return fail(error_here("EOF while parsing a string"));
              int h = hex_value(text_[index_++]);
              if (h < 0) return fail(error_here("invalid escape"));
              v = (v << 4) | static_cast<uint32_t>(h);
            }
            return v;
          };
          auto hi = read_hex4();
          if (!hi) return fail(hi.error());
          uint32_t cp = *hi;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error_here("lone leading surrogate in hex escape"));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (index_ + 1 >= text_.size() || text_[index_] != '\\' || text_[index_ + 1] != 'u') {
              return fail(error_here("unexpected end of hex escape"));
            }
            index_ += 2;
            auto lo = read_hex4();
            if (!lo) return fail(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return fail(error_here("lone leading surrogate in hex escape"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail(error_here("invalid escape"));
      }
      continue;
    }
    // Unescaped text is copied one whole UTF-8 sequence at a time after checking it, so the
    // returned string holds valid UTF-8.
    size_t n = utf8_sequence_length(text_, index_);
    if (n == 0) {
      ++index_;
      return fail(error_here("invalid unicode code point"));
    }
    out.append(text_.substr(index_, n));
    index_ += n;
  }
}

Result<std::string> JsonReader::read_string() {
  auto k = peek();
  if (!k) return fail(k.error());
  if (*k != JsonKind::String) return fail(error_at_peek("expected `\"`"));
  ++index_;
  return parse_string_body();
}

Result<bool> JsonReader::read_bool() {
  auto k = peek();
  if (!k) return fail(k.error());
  char c = text_[index_];
  if (c == 't') {
    ++index_;
    if (auto s = parse_literal("rue"); !s) return fail(s.error());
    return true;
  }
  if (c == 'f') {
    ++index_;
    if (auto s = parse_literal("alse"); !s) return fail(s.error());
    return false;
  }
  return fail(error_at_peek("expected value"));
}

Status JsonReader::read_null() {
  auto k = peek();
  if (!k) return fail(k.error());
  if (text_[index_] != 'n') return fail(error_at_peek("expected value"));
  ++index_;
  return parse_literal("ull");
}

// Checks the JSON number grammar by hand and uses strtod only on text that passed, since strtod
// alone would also take forms such as hex or "inf". Reading stops at the first byte that cannot
// continue the number, which is left for the next call to judge.
Result<JsonNumber> JsonReader::read_number() {
  auto k = peek();
  if (!k) return fail(k.error());
  size_t start = index_;
  bool negative = false;
  if (text_[index_] == '-') {
    negative = true;
    ++index_;
  }
  if (index_ >= text_.size()) return fail(error_here("EOF while parsing a value"));
  char first = text_[index_];
  if (!is_digit(first)) {
    ++index_;
    return fail(error_here("invalid number"));
  }
  bool overflow = false;
  uint64_t value = 0;
  // A leading zero must stand alone before a point or exponent, so "01" is refused while "0.1" and
  // "0" pass.
  if (first == '0') {
    ++index_;
    if (index_ < text_.size() && is_digit(text_[index_])) return fail(error_at_peek("invalid number"));
  } else {
    while (index_ < text_.size() && is_digit(text_[index_])) {
      unsigned d = static_cast<unsigned>(text_[index_] - '0');
      // Tests before multiplying whether value * 10 + d would pass UINT64_MAX.
      // 18446744073709551615 still fits; ending in 6 it does not, and the flag sends the number to
      // strtod. The wrapped value is then unused, but the loop goes on to find the end of the
      // digits.
      if (value > (UINT64_MAX - d) / 10) overflow = true;
      value = value * 10 + d;
      ++index_;
    }
  }
  bool is_float = false;
  if (index_ < text_.size() && text_[index_] == '.') {
    is_float = true;
    ++index_;
    if (index_ >= text_.size()) return fail(error_here("EOF while parsing a value"));
    if (!is_digit(text_[index_])) {
      ++index_;
      return fail(error_here("invalid number"));
    }
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  }
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    is_float = true;
    ++index_;
    if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
    if (index_ >= text_.size()) return fail(error_here("EOF while parsing a value"));
    if (!is_digit(text_[index_])) {
      ++index_;
      return fail(error_here("invalid number"));
    }
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  }
  JsonNumber n;
  if (!is_float && !overflow) {
    if (!negative) {
      n.kind = JsonNumber::Kind::Unsigned;
      n.u = value;
      return n;
    }
    // -0 and values below the signed range are floating point.
    if (value != 0 && value <= static_cast<uint64_t>(INT64_MAX) + 1) {
      n.kind = JsonNumber::Kind::Negative;
      // The magnitude 2^63 does not fit int64_t, so it is mapped to INT64_MIN directly instead of
      // being negated after a cast.
      n.i = value == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(value);
      return n;
    }
  }
  std::string literal(text_.substr(start, index_ - start));
  errno = 0;
  double d = std::strtod(literal.c_str(), nullptr);
  // Only overflow to infinity is refused: "1e400" fails, while "1e-400", too small for a normal
  // double, is accepted as strtod returns it.
  if (std::isinf(d)) return fail(error_here("number out of range"));
  n.kind = JsonNumber::Kind::Float;
  n.f = d;
  return n;
}

// The count starts at 128 and fails on reaching 0, so 127 open containers are allowed and the
// 128th is refused. This also bounds the recursion of read_value. leave() gives a level back when
// the closing bracket is consumed.
Status JsonReader::enter() {
  if (--depth_left_ == 0) return fail(error_at_peek("recursion limit exceeded"));
  return ok();
}

Status JsonReader::begin_object() {
  auto k = peek();
  if (!k) return fail(k.error());
  if (*k != JsonKind::Object) return fail(invalid_type("map"));
  // Depth is checked before the brace is consumed, so the failure points at the brace that went
  // too deep.
  if (auto s = enter(); !s) return s;
  ++index_;
  first_.push_back(true);
  return ok();
}

// Needs an object still open: first_.back() is that object's state. After the empty result the
// state is popped, so another call would act on the enclosing container. The value of the previous
// key must have been read in between, or its first byte is met where a comma or brace is expected.
Result<std::optional<std::string>> JsonReader::next_key() {
  if (auto s = consume_colon_if_pending(); !s) return fail(s.error());
  skip_ws();
  if (index_ >= text_.size()) return fail(error_at_peek("EOF while parsing an object"));
  char c = text_[index_];
  bool first = first_.back();
  if (c == '}') {
    ++index_;
    first_.pop_back();
    leave();
    return std::optional<std::string>{};
  }
  if (!first) {
    if (c != ',') return fail(error_at_peek("expected `,` or `}`"));
    ++index_;
    skip_ws();
    if (index_ >= text_.size()) return fail(error_at_peek("EOF while parsing a value"));
    c = text_[index_];
    // The closing brace was accepted above only without a comma before it, so {"a":1,} ends here.
    if (c == '}') return fail(error_at_peek("trailing comma"));
  }
  if (c != '"') return fail(error_at_peek("key must be a string"));
  ++index_;
  auto key = parse_string_body();
  if (!key) return fail(key.error());
  first_.back() = false;
  colon_pending_ = true;
  return std::optional<std::string>(std::move(*key));
}

Status JsonReader::begin_array() {
  auto k = peek();
  if (!k) return fail(k.error());
  if (*k != JsonKind::Array) return fail(invalid_type("a sequence"));
  if (auto s = enter(); !s) return s;
  ++index_;
  first_.push_back(true);
  return ok();
}

// Decides only whether an element follows and does not check its first byte. "[,1]" gives true,
// and the read that follows fails with "expected value". As in next_key, the array's state is
// popped along with its closing bracket.
Result<bool> JsonReader::next_element() {
  skip_ws();
  if (index_ >= text_.size()) return fail(error_at_peek("EOF while parsing a list"));
  char c = text_[index_];
  if (c == ']') {
    ++index_;
    first_.pop_back();
    leave();
    return false;
  }
  if (!first_.back()) {
    if (c != ',') return fail(error_at_peek("expected `,` or `]`"));
    ++index_;
    skip_ws();
    if (index_ < text_.size() && text_[index_] == ']') return fail(error_at_peek("trailing comma"));
  }
  first_.back() = false;
  return true;
}

// Each kind is handed to the same calls a streaming caller uses, so buffered values meet the same
// syntax and depth checks. On failure the partly built tree is dropped, but the cursor stays where
// the failure occurred.
Result<JsonValue> JsonReader::read_value() {
  auto k = peek();
  if (!k) return fail(k.error());
  JsonValue v;
  v.kind = *k;
  switch (*k) {
    case JsonKind::Null:
      if (auto s = read_null(); !s) return fail(s.error());
      break;
    case JsonKind::Bool: {
      auto b = read_bool();
      if (!b) return fail(b.error());
      v.boolean = *b;
      break;
    }
    case JsonKind::Number: {
      auto n = read_number();
      if (!n) return fail(n.error());
      v.number = *n;
      break;
    }
    case JsonKind::String: {
      auto s = read_string();
      if (!s) return fail(s.error());
      v.string = std::move(*s);
      break;
    }
    case JsonKind::Array: {
      if (auto s = begin_array(); !s) return fail(s.error());
      for (;;) {
        auto more = next_element();
        if (!more) return fail(more.error());
        if (!*more) break;
        auto item = read_value();
        if (!item) return fail(item.error());
        v.items.push_back(std::move(*item));
      }
      break;
    }
    case JsonKind::Object: {
      if (auto s = begin_object(); !s) return fail(s.error());
      for (;;) {
        auto key = next_key();
        if (!key) return fail(key.error());
        if (!*key) break;
        auto item = read_value();
        if (!item) return fail(item.error());
        v.members.emplace_back(std::move(**key), std::move(*item));
      }
      break;
    }
  }
  return v;
}

Result<std::string> JsonReader::read_raw_value() {
  auto k = peek();
  if (!k) return fail(k.error());
  // Taken after peek(), so the colon and leading white space are left out; white space inside the
  // value is kept.
  size_t start = index_;
  if (auto s = skip_value(); !s) return fail(s.error());
  return std::string(text_.substr(start, index_ - start));
}

// Builds the full value and drops it, so a skipped value is checked as strictly as one that is
// read, at the same cost in memory.
Status JsonReader::skip_value() {
  auto v = read_value();
  if (!v) return fail(v.error());
  return ok();
}

// Call it after the outermost value has been read to its end; it looks only at the remaining text.
Status JsonReader::finish() {
  skip_ws();
  if (index_ < text_.size()) return fail(error_at_peek("trailing characters"));
  return ok();
}

Error JsonReader::invalid_type(std::string_view expected) {
  auto k = peek();
  if (!k) return k.error();
  if (*k == JsonKind::Array) return error_here(fmt::format("invalid type: sequence, expected {}", expected));
  if (*k == JsonKind::Object) return error_here(fmt::format("invalid type: map, expected {}", expected));
  auto v = read_value();
  if (!v) return v.error();
  return error_here(fmt::format("invalid type: {}, expected {}", describe_json(*v), expected));
}

Result<std::string> JsonReader::expect_string(std::string_view expected) {
  auto k = peek();
  if (!k) return fail(k.error());
  if (*k != JsonKind::String) return fail(invalid_type(expected));
  return read_string();
}

// take_null consumes the value only when it is null, so otherwise expect_string still finds it in
// place.
Result<std::optional<std::string>> JsonReader::expect_optional_string(std::string_view expected) {
  auto null = take_null();
  if (!null) return fail(null.error());
  if (*null) return std::optional<std::string>{};
  auto s = expect_string(expected);
  if (!s) return fail(s.error());
  return std::optional<std::string>(std::move(*s));
}

Result<bool> JsonReader::expect_bool(std::string_view expected) {
  auto k = peek();
  if (!k) return fail(k.error());
  if (*k != JsonKind::Bool) return fail(invalid_type(expected));
  return read_bool();
}

// Goes by how the number was written: 1.0 is refused although it is whole, and so is -0, which
// read_number gives as Float. With a max of 255 and "u8", 300 fails with "invalid value: integer
// `300`, expected u8".
Result<uint64_t> JsonReader::expect_unsigned(uint64_t max, std::string_view type_name) {
  auto k = peek();
  if (!k) return fail(k.error());
  if (*k != JsonKind::Number) return fail(invalid_type(type_name));
  auto n = read_number();
  if (!n) return fail(n.error());
  switch (n->kind) {
    case JsonNumber::Kind::Unsigned:
      if (n->u > max) return fail(error_here(fmt::format("invalid value: integer `{}`, expected {}", n->u, type_name)));
      return n->u;
    case JsonNumber::Kind::Negative:
      return fail(error_here(fmt::format("invalid value: integer `{}`, expected {}", n->i, type_name)));
    case JsonNumber::Kind::Float:
      return fail(error_here(
          fmt::format("invalid type: floating point `{}`, expected {}", format_json_double(n->f), type_name)));
  }
  return fail(error_here("invalid number"));
}

Result<bool> JsonReader::take_null() {
  auto k = peek();
  if (!k) return fail(k.error());
  if (*k != JsonKind::Null) return false;
  if (auto s = read_null(); !s) return fail(s.error());
  return true;
}

// Gives the index of the match in `names`, so the order of that list must agree with what the
// caller maps it to.
Result<size_t> JsonReader::expect_variant(std::span<const std::string_view> names) {
  auto k = peek();
  if (!k) return fail(k.error());
  auto lookup = [&](const std::string& name) -> Result<size_t> {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return fail(error_here(fmt::format("unknown variant `{}`, expected {}", name, expected_names(names))));
  };
  if (*k == JsonKind::String) {
    auto s = read_string();
    if (!s) return fail(s.error());
    return lookup(*s);
  }
  if (*k == JsonKind::Object) {
    // The one-member form {"Name": null}.
    if (auto s = begin_object(); !s) return fail(s.error());
    auto key = next_key();
    if (!key) return fail(key.error());
    if (!*key) return fail(error_here("invalid value: map, expected map with a single key"));
    auto idx = lookup(**key);
    if (!idx) return idx;
    auto null = take_null();
    if (!null) return fail(null.error());
    if (!*null) return fail(invalid_type("unit"));
    // This call must run even when all is well: it consumes the closing brace, pops the object's
    // state and restores the depth. A second key here means the object had more than one member.
    auto end = next_key();
    if (!end) return fail(end.error());
    if (*end) return fail(error_here("invalid value: map, expected map with a single key"));
    return idx;
  }
  return fail(error_at_peek("expected value"));
}

// The value is already in memory, so nothing is consumed and the failure carries pos_ whichever
// field is wrong.
Error JsonValueReader::invalid_type(const JsonValue& v, std::string_view expected) const {
  return fail_here(fmt::format("invalid type: {}, expected {}", describe_json(v), expected));
}

Result<std::string> JsonValueReader::string(const JsonValue& v, std::string_view expected) const {
  if (v.kind != JsonKind::String) return fail(invalid_type(v, expected));
  return v.string;
}

Result<bool> JsonValueReader::boolean(const JsonValue& v, std::string_view expected) const {
  if (v.kind != JsonKind::Bool) return fail(invalid_type(v, expected));
  return v.boolean;
}

// Applies the same rules and wording as JsonReader::expect_unsigned; a Float reaches the "floating
// point" text through describe_json.
Result<uint64_t> JsonValueReader::unsigned_int(const JsonValue& v, uint64_t max, std::string_view type_name) const {
  if (v.kind != JsonKind::Number) return fail(invalid_type(v, type_name));
  switch (v.number.kind) {
    case JsonNumber::Kind::Unsigned:
      if (v.number.u > max) {
        return fail(fail_here(fmt::format("invalid value: integer `{}`, expected {}", v.number.u, type_name)));
      }
      return v.number.u;
    case JsonNumber::Kind::Negative:
      return fail(fail_here(fmt::format("invalid value: integer `{}`, expected {}", v.number.i, type_name)));
    case JsonNumber::Kind::Float: return fail(invalid_type(v, type_name));
  }
  return fail(invalid_type(v, type_name));
}

Result<size_t> JsonValueReader::variant(const JsonValue& v, std::span<const std::string_view> names) const {
  auto lookup = [&](const std::string& name) -> Result<size_t> {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return fail(fail_here(fmt::format("unknown variant `{}`, expected {}", name, expected_names(names))));
  };
  if (v.kind == JsonKind::String) return lookup(v.string);
  if (v.kind == JsonKind::Object) {
    if (v.members.size() != 1) return fail(fail_here("invalid value: map, expected map with a single key"));
    auto idx = lookup(v.members[0].first);
    if (!idx) return idx;
    const JsonValue& unit = v.members[0].second;
    // An empty object counts as unit here as well as null, so {"A": {}} is accepted, whereas
    // JsonReader::expect_variant takes null alone.
    bool is_unit = unit.kind == JsonKind::Null || (unit.kind == JsonKind::Object && unit.members.empty());
    if (!is_unit) return fail(invalid_type(unit, "unit"));
    return idx;
  }
  return fail(invalid_type(v, "string or map"));
}

}  // namespace lumivista
