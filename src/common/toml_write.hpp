// A small TOML writer for records whose tables and keys must come out in a
// fixed order (toml++ would sort them).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumivista {

class TomlWriter {
 public:
  // Starts a table; tables are separated by one empty line.
  void table(std::string_view name);
  void key(std::string_view name, std::string_view text);
  void key(std::string_view name, const char* text) { key(name, std::string_view(text)); }
  void key(std::string_view name, uint64_t value);
  void key(std::string_view name, bool value);
  // A 32-bit real is written widened to double precision, so 0.8f comes out
  // as 0.800000011920929 and reads back as the same 32-bit value.
  void key(std::string_view name, float value);
  void key(std::string_view name, double value);

  const std::string& text() const { return out_; }

 private:
  std::string out_;
};

std::string toml_quote(std::string_view text);
std::string toml_key(std::string_view name);

}  // namespace lumivista
