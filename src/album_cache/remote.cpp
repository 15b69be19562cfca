/*
 * Fetches album data over HTTP and reads the loosely typed JSON replies. Media bodies are fetched
 * into memory, checked for a success status and then written to disk in one step. The field
 * readers give none for a value that does not fit, so each caller picks its own default.
 */
#include "album_cache/remote.hpp"

#include "common/atomic_file.hpp"
#include "common/json_value.hpp"
#include "common/json_write.hpp"
#include "album_cache/cache.hpp"

namespace lumivista {

namespace fs = std::filesystem;

Result<std::string> fetch_media_bytes(const http::Client& client, std::string_view url) {
  auto response = client.get(url);
  if (!response) {
    Error e = std::move(response.error());
    e.add_context("HTTP 요청 실패");
    return fail(std::move(e));
  }
  if (!response->is_success()) return fail("HTTP {}: {}", response->status_line(), url);
  // The body is a result of its own: it can fail even after a success status.
  if (!response->body) return fail(response->body.error());
  return std::move(*response->body);
}

namespace album_remote {

Result<nlohmann::json> get_json(const http::Client& client, const std::string& url) {
  auto response = client.get(url);
  if (!response) return fail(response.error());
  if (!response->body) return fail(response->body.error());
  return json_value::parse(*response->body);
}

bool success(const nlohmann::json& reply) { return json_value::is_true(reply, "success"); }

std::string compact(const nlohmann::json& reply) { return json_write::compact(reply); }

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  return json_value::member(object, key);
}

std::optional<std::string> text(const nlohmann::json& object, std::string_view key) {
  return json_value::text(object, key);
}

std::optional<uint64_t> non_negative(const nlohmann::json& object, std::string_view key) {
  const auto* v = member(object, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // Covers signed values that are not negative. 5 is accepted, while -1 and 3.0 both count as
  // absent.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

const nlohmann::json* array(const nlohmann::json& object, std::string_view key) {
  return json_value::array(object, key);
}

std::optional<std::string> image_url(const nlohmann::json& item) {
  if (auto full = text(item, "image_full_url")) return full;
  return text(item, "image_url");
}

std::string_view head(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // s[cut] is the first byte dropped, in range because s is longer than n. While it is a UTF-8
  // continuation byte the cut moves back. With n = 60 and a three-byte character starting at byte
  // 59, the result is 59 bytes.
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  // With the error code overload a path that cannot be checked reads as absent and does not throw.
  return fs::exists(p, ec);
}

Status fetch_to_file(const http::Client& client, const std::string& url, const fs::path& target) {
  auto bytes = fetch_media_bytes(client, url);
  if (!bytes) return fail(bytes.error());
  // Written whole and renamed in: a reader never meets half an image. A
  // write that fails (a full disk) is this file's failure like a fetch that
  // fails, and the download goes on with the next file.
  if (auto written = atomic_file::write(target, *bytes); !written) {
    return fail("파일 저장 실패 {}: {}", target.string(), written.error().to_string());
  }
  return ok();
}

}  // namespace album_remote
}  // namespace lumivista
