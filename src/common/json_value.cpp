/*
 * Turns JSON text into an nlohmann value in two steps: JsonReader builds a JsonValue tree, and
 * once the text is known to end there, the tree is converted. The lookups all go through `member`,
 * which answers nullptr instead of throwing.
 */
#include "common/json_value.hpp"

#include "common/json_reader.hpp"

namespace lumivista::json_value {

namespace {

// Recurses once per level of nesting. Each number keeps its kind, so an integer does not pass
// through floating point; object members end up in byte order, not text order.
nlohmann::json to_nlohmann(const JsonValue& v) {
  switch (v.kind) {
    case JsonKind::Null:
      return nullptr;
    case JsonKind::Bool:
      return v.boolean;
    case JsonKind::Number:
      switch (v.number.kind) {
        case JsonNumber::Kind::Unsigned:
          return v.number.u;
        case JsonNumber::Kind::Negative:
          return v.number.i;
        case JsonNumber::Kind::Float:
          return v.number.f;
      }
      return nullptr;
    case JsonKind::String:
      return v.string;
    case JsonKind::Array: {
      auto a = nlohmann::json::array();
      for (const auto& item : v.items) a.push_back(to_nlohmann(item));
      return a;
    }
    case JsonKind::Object: {
      auto o = nlohmann::json::object();
      for (const auto& [key, value] : v.members) o[key] = to_nlohmann(value);
      return o;
    }
  }
  return nullptr;
}

}  // namespace

Result<nlohmann::json> parse(std::string_view text) {
  JsonReader reader(text);
  auto value = reader.read_value();
  if (!value) return fail(value.error());
  if (auto s = reader.finish(); !s) return fail(s.error());
  return to_nlohmann(*value);
}

Result<nlohmann::json> parse_answer(const Result<http::Response>& answer) {
  if (!answer) return fail(answer.error());
  if (!answer->body) return fail(answer->body.error());
  auto value = parse(*answer->body);
  if (!value) {
    Error e = std::move(value.error());
    e.add_context("error decoding response body");
    return fail(std::move(e));
  }
  return value;
}

// The pointer leads into `object` and is valid only while that value lives and keeps the member. A
// member holding null still gives a pointer, unlike an absent one.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text(const nlohmann::json& object, std::string_view key) {
  const auto* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

const nlohmann::json* array(const nlohmann::json& object, std::string_view key) {
  const auto* v = member(object, key);
  return v && v->is_array() ? v : nullptr;
}

// The type is tested before get<bool>, which throws on another type; the number 1 and the string
// "true" both give false.
bool is_true(const nlohmann::json& object, std::string_view key) {
  const auto* v = member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace lumivista::json_value
