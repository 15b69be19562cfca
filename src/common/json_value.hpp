// Peers' JSON answers, read through our strict reader and handed over as an
// nlohmann value for looking fields up: a duplicate key, a byte-order mark or
// invalid UTF-8 makes the answer not JSON, as it does for our own records.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/http_client.hpp"

namespace lumivista::json_value {

// One JSON value of any kind, with only white space around it.
Result<nlohmann::json> parse(std::string_view text);
// The JSON body of a peer's answer, whatever its status: the client's error
// when no answer came or its body could not be read, "error decoding
// response body" over the reader's text when the body is not JSON.
Result<nlohmann::json> parse_answer(const Result<http::Response>& answer);

// Loosely typed lookups: a member of another JSON type than the one asked for
// counts as absent, and so does every member of a value that is not an object.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
std::optional<std::string> text(const nlohmann::json& object, std::string_view key);
// The member when it is an array, else none.
const nlohmann::json* array(const nlohmann::json& object, std::string_view key);
// True only for the JSON boolean true.
bool is_true(const nlohmann::json& object, std::string_view key);

}  // namespace lumivista::json_value
