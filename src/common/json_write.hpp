// JSON writing on nlohmann-json: `ordered_json` keeps a fixed key order,
// plain `json` sorts keys by bytes. Invalid UTF-8 never throws: it is replaced.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace lumivista::json_write {

// Two-space indentation, one member per line, no final newline.
inline std::string pretty(const nlohmann::ordered_json& j) {
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
inline std::string pretty(const nlohmann::json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}
inline std::string compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
inline std::string compact(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace lumivista::json_write
