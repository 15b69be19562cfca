// A request as a handler sees it: method, target, header fields, the peer's
// address and the body; plain data, so handlers are called directly in
// tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json_reader.hpp"

namespace lumivista::http_server {

// Header fields in arrival order; names compare without regard to case and
// repeated fields are kept.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> items) : items_(items) {}

  // The first field of that name, or null.
  const std::string* find(std::string_view name) const;
  // The first field's value, empty when absent.
  std::string value(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  size_t count(std::string_view name) const;

  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// True when two header names are the same field.
bool same_header_name(std::string_view a, std::string_view b);

// Values of the "{name}" segments of a matched path, percent-decoded.
using PathParams = std::map<std::string, std::string>;

// The body of a request, read on demand.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to `n` bytes; 0 at the end of the body. Fails when the body cannot be
  // read: a broken chunk ("invalid chunked body"), or past the route's cap
  // ("length limit exceeded").
  virtual Result<size_t> read(char* out, size_t n) = 0;
  // The announced length; none for a chunked body.
  virtual std::optional<uint64_t> announced_length() const = 0;
};

struct Request {
  std::string method;
  // The request target exactly as sent on the request line.
  std::string target;
  Headers headers;
  // The peer's IPv4 address as text.
  std::string remote_addr;
  // The body as it arrives; when null, `body` is the whole body (tests).
  std::shared_ptr<BodySource> body_source;
  // The body, for the routes that read it whole.
  std::string body;
  // The JSON document of a JSON route, read before its handler runs.
  std::optional<JsonValue> json;
  // Filled by the router from the matched pattern.
  PathParams params;

  // The target up to '?', not decoded.
  std::string_view path() const;
  // The text after the first '?', empty when there is none.
  std::string_view query() const;
  // GET and HEAD: the methods that only read.
  bool is_read() const { return method == "GET" || method == "HEAD"; }
};

// The text up to '?' of a request target.
std::string_view raw_path(std::string_view target);

}  // namespace lumivista::http_server
