/*
 * Checks, cleans and quotes UTF-8 text. The functions that need whole characters step through
 * next_code_point, which moves the index past what it decoded and reports a broken sequence as
 * negative; each caller decides what that means. The quoting functions work byte by byte instead,
 * which is enough because the characters they replace are ASCII and bytes from 0x80 up pass
 * through unchanged.
 */
#include "common/text.hpp"

#include <unicode/casemap.h>
#include <unicode/utf8.h>
#include <unicode/uchar.h>

#include <fmt/format.h>

namespace lumivista::text {

namespace {

// Decodes one code point at i; returns -1 on an invalid sequence (i moves by one byte).
int32_t next_code_point(std::string_view s, size_t& i) {
  UChar32 c;
  int32_t idx = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), idx, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(idx);
  return c;
}

bool is_space(UChar32 c) { return u_isUWhiteSpace(c); }

}  // namespace

// Does not judge validity: a stray 0x85 without its C2 lead is not reported here, though
// escape_control_characters would escape it.
bool has_control_character(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // The C1 controls are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII bytes are valid alone and skip the decoder; empty text is valid.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (next_code_point(s, i) < 0) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    int32_t c = next_code_point(s, i);
    if (c < 0) {
      // U+FFFD, once for each failed decoding step; valid sequences are copied byte for byte.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

// A newline becomes \x0a and C2 85 becomes \xc2\x85. Backslashes stay as they are, so the result
// cannot be turned back unambiguously.
std::string escape_control_characters(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto escape = [&](std::string_view bytes) {
    for (unsigned char c : bytes) out += fmt::format("\\x{:02x}", c);
  };
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        escape(s.substr(i, 1));
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t start = i;
    int32_t cp = next_code_point(s, i);
    std::string_view sequence = s.substr(start, i - start);
    // Broken sequences are escaped along with the C1 controls, so what comes out is valid UTF-8.
    if (cp < 0 || (cp >= 0x80 && cp <= 0x9F)) {
      escape(sequence);
    } else {
      out.append(sequence);
    }
  }
  return out;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Decodes on a copy of the index, so the first character that is not a space stays in the
    // result. A broken sequence counts as text and ends the trimming.
    size_t next = i;
    int32_t c = next_code_point(s, next);
    if (c < 0 || !is_space(c)) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // Walk forward, remembering where the last non-space code point ended.
  size_t i = 0, keep = 0;
  while (i < s.size()) {
    int32_t c = next_code_point(s, i);
    // For "a b " keep goes to 1, stays over the inner space, then goes to 3, giving "a b"; all
    // spaces leave it at 0.
    if (c < 0 || !is_space(c)) keep = i;
  }
  return s.substr(0, keep);
}

// The result is a view into the caller's bytes, which must outlive it.
std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string to_lower(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  std::string out(s.size() * 3 + 4, '\0');
  int32_t n = icu::CaseMap::utf8ToLower("", 0, s.data(), static_cast<int32_t>(s.size()), out.data(),
                                        static_cast<int32_t>(out.size()), nullptr, status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // ICU returned the length it needs in n. The status must be reset first, because ICU calls do
    // nothing when handed a failure.
    status = U_ZERO_ERROR;
    out.assign(static_cast<size_t>(n), '\0');
    n = icu::CaseMap::utf8ToLower("", 0, s.data(), static_cast<int32_t>(s.size()), out.data(),
                                  static_cast<int32_t>(out.size()), nullptr, status);
  }
  // When ICU fails, A to Z are still lowered and the rest is kept.
  if (U_FAILURE(status)) return ascii_lower(s);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string json_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Items go between the quotes unescaped; no items give "[]".
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"' + items[i] + '"';
  }
  return out + "]";
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace lumivista::text
