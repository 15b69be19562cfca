#include "web_admin/router.hpp"

#include <sys/stat.h>

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/safe_path.hpp"
#include "common/url.hpp"
#include "album_cache/cache.hpp"

namespace lumivista::web_admin {

namespace fs = std::filesystem;

namespace {

// Static files go out in pieces of this size.
constexpr size_t kFileChunkBytes = 65'536;

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

void empty_status(httplib::Response& res, int status) {
  res.status = status;
  res.body.clear();
}

std::string http_date(time_t t) {
  static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT"); none otherwise.
std::optional<time_t> parse_http_date(const std::string& text) {
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char day[4] = {}, month[4] = {};
  std::tm tm{};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%3[A-Za-z], %2d %3s %4d %2d:%2d:%2d GMT%n", day, &tm.tm_mday, month, &tm.tm_year,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 7 ||
      consumed != static_cast<int>(text.size())) {
    return std::nullopt;
  }
  int mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(month) == kMonths[i]) mon = i;
  }
  if (mon < 0) return std::nullopt;
  tm.tm_mon = mon;
  tm.tm_year -= 1900;
  return timegm(&tm);
}

void serve_file(const httplib::Request& req, httplib::Response& res, const fs::path& file, const struct stat& st) {
  if (auto since = req.get_header_value("If-Modified-Since"); !since.empty()) {
    if (auto t = parse_http_date(since); t && st.st_mtime <= *t) {
      res.set_header("Last-Modified", http_date(st.st_mtime));
      empty_status(res, 304);
      return;
    }
  }
  std::shared_ptr<std::FILE> in(std::fopen(file.c_str(), "rb"), [](std::FILE* f) {
    if (f) std::fclose(f);
  });
  if (!in) {
    empty_status(res, (errno == ENOENT || errno == EACCES || errno == ENOTDIR) ? 404 : 500);
    return;
  }
  // The status is left to the library, which answers 206 for a Range.
  res.set_header("Last-Modified", http_date(st.st_mtime));
  res.set_header("Accept-Ranges", "bytes");
  res.set_content_provider(static_cast<size_t>(st.st_size), std::string(content_type_for(file)),
                           [in](size_t offset, size_t length, httplib::DataSink& sink) {
                             std::array<char, kFileChunkBytes> buf;
                             size_t want = std::min(length, buf.size());
                             if (std::fseek(in.get(), static_cast<long>(offset), SEEK_SET) != 0) return false;
                             size_t got = std::fread(buf.data(), 1, want, in.get());
                             if (got == 0) return false;
                             return sink.write(buf.data(), got);
                           });
}

// One read-only folder: GET and HEAD, the rest of the path percent-decoded
// and made only of plain names, nothing outside the folder (links included),
// a folder answered by its index.html, no listing.
void serve_static(const httplib::Request& req, httplib::Response& res, std::string_view path,
                  std::string_view rest, const fs::path& folder) {
  if (req.method != "GET" && req.method != "HEAD") {
    res.set_header("Allow", "GET, HEAD");
    empty_status(res, 405);
    return;
  }
  auto decoded = percent_decode(rest);
  if (!decoded) return empty_status(res, 404);
  fs::path target = folder;
  for (auto part : split_path(*decoded)) {
    if (part.empty()) continue;
    auto next = child_path(target, part);
    if (!next) return empty_status(res, 404);
    target = std::move(*next);
  }

  std::error_code ec;
  fs::path base = fs::canonical(folder, ec);
  if (ec) return empty_status(res, 404);
  fs::path real = fs::canonical(target, ec);
  if (ec) {
    bool missing = ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
                   ec == std::errc::permission_denied;
    return empty_status(res, missing ? 404 : 500);
  }
  // Both resolved, so a link cannot lead out; the folder itself is its index.
  if (real != base && !lies_within(base, real)) return empty_status(res, 404);

  struct stat st{};
  if (::stat(real.c_str(), &st) != 0) return empty_status(res, errno == EIO ? 500 : 404);
  if (S_ISDIR(st.st_mode)) {
    if (!path.ends_with('/')) {
      std::string_view target_text = req.target;
      auto q = target_text.find('?');
      std::string location = std::string(path) + "/";
      if (q != std::string_view::npos) location += target_text.substr(q);
      res.set_header("Location", location);
      return empty_status(res, 307);
    }
    fs::path index = real / "index.html";
    if (::stat(index.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return empty_status(res, 404);
    return serve_file(req, res, index, st);
  }
  if (!S_ISREG(st.st_mode)) return empty_status(res, 404);
  serve_file(req, res, real, st);
}

}  // namespace

std::string_view raw_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::optional<std::string> percent_decode(std::string_view text) { return url::percent_decode_strict(text); }

std::string_view content_type_for(const fs::path& file) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr std::array<Entry, 24> kTypes{{
      {"html", "text/html"},         {"htm", "text/html"},          {"css", "text/css"},
      {"js", "text/javascript"},     {"mjs", "text/javascript"},    {"json", "application/json"},
      {"txt", "text/plain"},         {"png", "image/png"},          {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},        {"gif", "image/gif"},          {"webp", "image/webp"},
      {"bmp", "image/bmp"},          {"svg", "image/svg+xml"},      {"ico", "image/x-icon"},
      {"mp4", "video/mp4"},          {"webm", "video/webm"},        {"mov", "video/quicktime"},
      {"pdf", "application/pdf"},    {"woff", "font/woff"},         {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},           {"otf", "font/otf"},           {"wasm", "application/wasm"},
  }};
  std::string ext = file.extension().string();
  if (ext.size() < 2) return "application/octet-stream";
  std::string lower;
  for (char c : std::string_view(ext).substr(1)) lower += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  for (const auto& e : kTypes) {
    if (e.ext == lower) return e.type;
  }
  return "application/octet-stream";
}

void Router::add_route(std::string method, std::string pattern, Handler handler) {
  Route r{std::move(method), {}, std::move(handler)};
  for (auto s : split_path(pattern)) r.segments.emplace_back(s);
  routes_.push_back(std::move(r));
}

void Router::add_static_folder(std::string prefix, fs::path folder) {
  folders_.push_back({std::move(prefix), std::move(folder)});
}

std::optional<PathParams> Router::match(const Route& route, const std::vector<std::string_view>& path) {
  if (route.segments.size() != path.size()) return std::nullopt;
  PathParams params;
  for (size_t i = 0; i < path.size(); ++i) {
    const std::string& seg = route.segments[i];
    if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
      auto value = percent_decode(path[i]);
      if (path[i].empty() || !value) return std::nullopt;
      params[seg.substr(1, seg.size() - 2)] = std::move(*value);
    } else if (seg != path[i]) {
      return std::nullopt;
    }
  }
  return params;
}

void Router::handle(const httplib::Request& req, httplib::Response& res) const {
  std::string_view path = raw_path(req.target);
  auto segments = split_path(path);

  std::vector<std::string> allowed;
  for (const auto& route : routes_) {
    auto params = match(route, segments);
    if (!params) continue;
    if (route.method == req.method || (req.method == "HEAD" && route.method == "GET")) {
      route.handler(req, res, *params);
      return;
    }
    if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end()) allowed.push_back(route.method);
  }
  if (!allowed.empty()) {
    res.set_header("Allow", fmt::format("{}", fmt::join(allowed, ",")));
    return empty_status(res, 405);
  }

  for (const auto& f : folders_) {
    if (path == f.prefix || (path.starts_with(f.prefix) && path.substr(f.prefix.size()).starts_with('/'))) {
      serve_static(req, res, path, path.substr(f.prefix.size()), f.folder);
      return;
    }
  }
  empty_status(res, 404);
}

Router build_admin_router(WebAdminState state, const std::string& albums_folder) {
  Router router;
  router.add_static_folder("/albums", albums_folder);
  router.attach_state(std::move(state));
  return router;
}

}  // namespace lumivista::web_admin
