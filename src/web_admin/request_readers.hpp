// The readers every handler's input goes through: the body whole up to a
// limit, a strict JSON document, the members of a free JSON value, the query
// string and multipart forms, with the refusal texts the routes answer.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json_reader.hpp"
#include "web_admin/http.hpp"

namespace lumivista::web_admin {

// Request bodies: 2 MiB, and 10 MiB for the help-image upload.
inline constexpr size_t kBodyLimit = 2'097'152;
inline constexpr size_t kHelpImageLimit = 10'485'760;

// Plain-text refusals of the body readers.
inline constexpr std::string_view kNotJsonText = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kTooLargeText = "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kBufferFailedPrefix = "Failed to buffer the request body: ";
inline constexpr std::string_view kBadJsonPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kBadBoundaryText = "Invalid `boundary` for `multipart/form-data` request";
inline constexpr std::string_view kBadQueryPrefix = "Failed to deserialize query string: ";

struct BodyRead {
  enum class Outcome { Read, TooLarge, Failed };
  Outcome outcome = Outcome::Read;
  std::string bytes;
  std::string error;  // why it could not be read
};
// The whole body when it has at most `limit` bytes. An announced length over
// the limit is refused before anything is read.
BodyRead read_body(const Request& request, size_t limit);

// "application/json", or another application type with a "+json" suffix;
// parameters such as charset are allowed.
bool is_json_content_type(std::string_view content_type);

// One JSON value with nothing but white space after it; a key given twice in
// an object is refused.
Result<JsonValue> parse_json_document(std::string_view text);

// Members of a free JSON value, where a member of the wrong kind counts as
// absent: none unless `value` is an object holding `key` with that kind.
const JsonValue* json_member(const JsonValue& value, std::string_view key);
std::optional<std::string> json_string(const JsonValue& value, std::string_view key);
std::optional<bool> json_bool(const JsonValue& value, std::string_view key);

// The query's `fields` ('+' is a space, percent escapes decoded); other keys
// are ignored. A field given twice or an undecodable field fails with the
// reader's description.
Result<std::map<std::string, std::string>> read_query(std::string_view query,
                                                      std::span<const std::string_view> fields);

// The boundary of a "multipart/form-data; boundary=..." content type.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// A multipart form read part by part from the body, at most `limit` bytes of
// it: past the limit, reading fails like any other broken form.
class MultipartReader {
 public:
  struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
  };

  MultipartReader(const Request& request, std::string boundary, size_t limit = kBodyLimit);

  // The head of the next part; none after the last one. Fails on a broken
  // form, a body past the limit or a body that cannot be read.
  Result<std::optional<Part>> next_part();
  // The data of the part whose head next_part() gave, whole.
  Result<std::string> read_data();

 private:
  Status fill();
  Status fail_with(std::string why);

  const Request& request_;
  std::string delimiter_;  // "\r\n--" + boundary
  size_t limit_;
  size_t consumed_ = 0;    // body bytes taken from the source
  std::string buf_;
  bool started_ = false;
  bool in_part_ = false;
  bool done_ = false;
  std::optional<std::string> failed_;
};

}  // namespace lumivista::web_admin
