// Helpers shared by the album download and the album synchronisation: the
// server's JSON replies, their loosely typed fields and the request URLs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/http_client.hpp"

namespace lumivista::album_remote {

// GETs `url` and reads the body as JSON whatever the status; the client's or
// the reader's own error otherwise.
Result<nlohmann::json> get_json(const http::Client& client, const std::string& url);

// True only for the JSON boolean true under "success".
bool success(const nlohmann::json& reply);
// The whole reply as compact JSON, for error texts.
std::string compact(const nlohmann::json& reply);

// Fields of another JSON type than the one asked for count as absent; so does
// every field of a value that is not an object.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
std::optional<std::string> text(const nlohmann::json& object, std::string_view key);
std::optional<uint64_t> non_negative(const nlohmann::json& object, std::string_view key);
// The member when it is an array, else none.
const nlohmann::json* array(const nlohmann::json& object, std::string_view key);

// "image_full_url", or "image_url" when that is absent.
std::optional<std::string> image_url(const nlohmann::json& item);

// At most the first `n` bytes of `s`, cut back to the last whole character.
std::string_view head(std::string_view s, size_t n = 60);

bool file_exists(const std::filesystem::path& p);

// Fetches `url` and stores the body at `target` through a temporary file, so a
// failed write leaves no partial file. A failed fetch or a failed write is
// the error.
Status fetch_to_file(const http::Client& client, const std::string& url, const std::filesystem::path& target);

}  // namespace lumivista::album_remote
