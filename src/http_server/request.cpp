/*
 * Header lookups scan a vector from the front with one case-blind comparison; path and query are
 * views cut from the target at its first '?'.
 */
#include "http_server/request.hpp"

#include <algorithm>

namespace lumivista::http_server {

namespace {

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool same_header_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

const std::string* Headers::find(std::string_view name) const {
  for (const auto& [n, v] : items_) {
    // The pointer leads into items_, so a later add, set or remove may invalidate it.
    if (same_header_name(n, name)) return &v;
  }
  return nullptr;
}

std::string Headers::value(std::string_view name) const {
  const std::string* v = find(name);
  return v ? *v : std::string();
}

size_t Headers::count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(items_.begin(), items_.end(), [&](const auto& item) { return same_header_name(item.first, name); }));
}

void Headers::set(std::string name, std::string value) {
  // The new field lands at the end, not in the old one's place.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& item) { return same_header_name(item.first, name); });
}

std::string_view raw_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view Request::path() const { return raw_path(target); }

std::string_view Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  // "/a?x=1?y" gives "x=1?y", a view valid only while target is unchanged.
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

}  // namespace lumivista::http_server
