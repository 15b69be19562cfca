/*
 * Builds TOML text in one buffer, in the order of the calls. table opens a section and the key
 * calls that follow belong to it, so the caller decides the layout; names go through toml_key and
 * texts through toml_quote.
 */
#include "common/toml_write.hpp"

#include <cmath>

#include <fmt/format.h>

#include "common/json_reader.hpp"

namespace lumivista {

std::string toml_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// A dotted name such as a.b is quoted and so stays one key instead of nesting; an empty name gives
// "".
std::string toml_key(std::string_view name) {
  bool bare = !name.empty();
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    bare = bare && ok;
  }
  return bare ? std::string(name) : toml_quote(name);
}

void TomlWriter::table(std::string_view name) {
  if (!out_.empty()) out_ += '\n';
  out_ += fmt::format("[{}]\n", toml_key(name));
}

void TomlWriter::key(std::string_view name, std::string_view text) {
  out_ += fmt::format("{} = {}\n", toml_key(name), toml_quote(text));
}

void TomlWriter::key(std::string_view name, uint64_t value) {
  out_ += fmt::format("{} = {}\n", toml_key(name), value);
}

void TomlWriter::key(std::string_view name, bool value) {
  out_ += fmt::format("{} = {}\n", toml_key(name), value ? "true" : "false");
}

void TomlWriter::key(std::string_view name, float value) { key(name, static_cast<double>(value)); }

void TomlWriter::key(std::string_view name, double value) {
  std::string v;
  // JSON has no NaN or infinity, so these get TOML's own words before the JSON formatter is
  // reached.
  if (std::isnan(value)) {
    v = "nan";
  } else if (std::isinf(value)) {
    v = value < 0 ? "-inf" : "inf";
  } else {
    v = format_json_double(value);
  }
  out_ += fmt::format("{} = {}\n", toml_key(name), v);
}

}  // namespace lumivista
