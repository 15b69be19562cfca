// The web administration's own request: what a handler sees of an HTTP
// request, free of the HTTP library, so handlers are called directly in tests.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumivista::web_admin {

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

struct Request {
  std::string method;
  // The request target exactly as sent on the request line.
  std::string target;
  Headers headers;
  // The peer's IPv4 address as text.
  std::string remote_addr;
  // The body, for the routes that read one.
  std::string body;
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

}  // namespace lumivista::web_admin
