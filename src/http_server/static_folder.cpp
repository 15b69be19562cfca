#include "http_server/static_folder.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "platform/files.hpp"

namespace lumivista::http_server {

namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

using OpenFile = std::shared_ptr<platform::Descriptor>;

std::optional<uint64_t> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A missing, forbidden or linked name, one that would leave the folder, and
// anything there that is no regular file (a FIFO, a device; a folder where
// its index.html should be) is not there; one met when descriptors or
// memory ran short is a failure of the moment, answered as a full budget
// is; anything else is a fault.
Reply open_failure(int err) {
  if (failed_for_the_moment(err)) return Reply::empty(503);
  bool missing = err == ENOENT || err == EACCES || err == ENOTDIR || err == ELOOP || err == EXDEV || err == EINVAL ||
                 err == EISDIR;
  return Reply::empty(missing ? 404 : 500);
}

Reply serve_file(const Request& req, OpenFile file, const platform::EntryFacts& st, std::string_view name) {
  if (st.type != platform::EntryType::File) return Reply::empty(404);
  // Whole seconds, rounded down as the system's own seconds are.
  const auto mtime = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(st.modified).time_since_epoch().count());
  const std::string modified = http_date(mtime);
  if (auto since = req.headers.find("If-Modified-Since")) {
    if (auto t = parse_http_date(*since); t && mtime <= *t) {
      Reply r = Reply::empty(304);
      r.headers.add("Last-Modified", modified);
      return r;
    }
  }

  const uint64_t size = st.size;
  RangeChoice choice;
  if (auto range = req.headers.find("Range")) {
    // A range only holds for the version the client has: If-Range names it
    // by its modification time.
    auto if_range = req.headers.find("If-Range");
    if (!if_range || *if_range == modified) choice = choose_range(*range, size);
  }

  Reply r;
  r.headers.add("Content-Type", std::string(content_type_for(fs::path(name))));
  // Uploaded bytes are never inspected: the browser must take them as the
  // type of their extension, never as a page.
  r.headers.add("X-Content-Type-Options", "nosniff");
  r.headers.add("Last-Modified", modified);
  r.headers.add("Accept-Ranges", "bytes");
  switch (choice.answer) {
    case RangeAnswer::Unsatisfiable:
      r.status = 416;
      r.headers = {{"Content-Range", fmt::format("bytes */{}", size)}};
      return r;
    case RangeAnswer::Partial:
      r.status = 206;
      r.headers.add("Content-Range", fmt::format("bytes {}-{}/{}", choice.range.first, choice.range.last, size));
      r.file = FileBody{std::move(file), choice.range.first, choice.range.last - choice.range.first + 1};
      return r;
    case RangeAnswer::Whole:
      break;
  }
  r.file = FileBody{std::move(file), 0, size};
  return r;
}

}  // namespace

// Computed from the calendar, not with gmtime_r and timegm: those take the C
// library's time zone lock, which every event loop would queue on.
std::string http_date(std::time_t t) {
  using namespace std::chrono;
  const sys_seconds at{seconds{t}};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday{day}.c_encoding()],
                     static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), time.hours().count(), time.minutes().count(),
                     time.seconds().count());
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": exactly 29 bytes.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  auto number = [&](size_t at, size_t len) -> std::optional<int> {
    auto v = parse_decimal(text.substr(at, len));
    if (!v) return std::nullopt;
    return static_cast<int>(*v);
  };
  auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), min = number(20, 2), sec = number(23, 2);
  auto month = std::find(kMonths.begin(), kMonths.end(), text.substr(8, 3));
  if (!day || !year || !hour || !min || !sec || month == kMonths.end()) return std::nullopt;
  if (*day < 1 || *day > 31 || *hour > 23 || *min > 59 || *sec > 60) return std::nullopt;
  // Days past the month's end run on into the next, as timegm has them.
  namespace c = std::chrono;
  const c::sys_days first{c::year{*year} / c::month{static_cast<unsigned>(month - kMonths.begin()) + 1} / 1};
  const auto at = first + c::days{*day - 1} + c::hours{*hour} + c::minutes{*min} + c::seconds{*sec};
  return static_cast<std::time_t>(at.time_since_epoch().count());
}

RangeChoice choose_range(std::string_view header, uint64_t size) {
  std::string_view spec = text::trim(header);
  auto eq = spec.find('=');
  if (eq == std::string_view::npos || text::ascii_lower(text::trim(spec.substr(0, eq))) != "bytes") return {};
  spec = text::trim(spec.substr(eq + 1));
  // One range only; a client asking for several gets the whole file.
  if (spec.find(',') != std::string_view::npos) return {};
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view first_text = text::trim(spec.substr(0, dash)), last_text = text::trim(spec.substr(dash + 1));
  const RangeChoice unsatisfiable{RangeAnswer::Unsatisfiable, {}};

  if (first_text.empty()) {
    auto suffix = parse_decimal(last_text);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return unsatisfiable;
    return {RangeAnswer::Partial, {size - std::min(*suffix, size), size - 1}};
  }
  auto first = parse_decimal(first_text);
  if (!first) return {};
  uint64_t last = UINT64_MAX;
  if (!last_text.empty()) {
    auto l = parse_decimal(last_text);
    if (!l || *l < *first) return {};
    last = *l;
  }
  if (*first >= size) return unsatisfiable;
  return {RangeAnswer::Partial, {*first, std::min(last, size - 1)}};
}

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
  std::string lower = text::ascii_lower(std::string_view(ext).substr(1));
  for (const auto& e : kTypes) {
    if (e.ext == lower) return e.type;
  }
  return "application/octet-stream";
}

Result<std::shared_ptr<const platform::OpenFolder>> StaticFolder::open() const {
  std::shared_ptr<const platform::OpenFolder> held;
  {
    std::lock_guard l(mutex_);
    held = open_;
  }
  if (held && held->still_at(folder_)) return held;
  auto opened = platform::OpenFolder::open(folder_);
  if (!opened) return fail(opened.error());
  std::lock_guard l(mutex_);
  open_ = std::make_shared<const platform::OpenFolder>(std::move(*opened));
  return open_;
}

Reply StaticFolder::serve(const Request& req, std::string_view rest) const {
  if (!req.is_read()) {
    Reply r = Reply::empty(405);
    r.headers.add("Allow", "GET, HEAD");
    return r;
  }
  auto decoded = url::percent_decode_strict(rest);
  if (!decoded) return Reply::empty(404);
  // Plain names only; they are opened below the folder with no link
  // followed, so nothing outside it can be reached.
  std::string relative;
  std::string_view parts = *decoded, name;
  while (!parts.empty()) {
    auto slash = parts.find('/');
    std::string_view part = parts.substr(0, slash);
    parts = slash == std::string_view::npos ? std::string_view{} : parts.substr(slash + 1);
    if (part.empty()) continue;
    if (!is_safe_path_component(part)) return Reply::empty(404);
    if (!relative.empty()) relative += '/';
    relative += part;
    name = part;
  }
  auto folder = open();
  if (!folder) return open_failure(folder.error().sys_errno());

  // Each name is looked at before it is opened: a folder is told, not
  // opened, and nothing but a regular file is ever opened.
  if (!relative.empty()) {
    auto opened = (*folder)->open_below(relative);
    if (opened) {
      // A file is no folder: "f.txt/" names nothing.
      if (rest.ends_with('/')) return Reply::empty(404);
      return serve_file(req, std::make_shared<platform::Descriptor>(std::move(opened->file)), opened->facts, name);
    }
    if (opened.error().sys_errno() != EISDIR) return open_failure(opened.error().sys_errno());
  }
  if (!rest.ends_with('/')) {
    std::string location = std::string(req.path()) + "/";
    if (auto q = req.target.find('?'); q != std::string::npos) location += req.target.substr(q);
    Reply r = Reply::empty(307);
    r.headers.add("Location", location);
    return r;
  }
  auto index = (*folder)->open_below(relative.empty() ? "index.html" : relative + "/index.html");
  if (!index) return open_failure(index.error().sys_errno());
  return serve_file(req, std::make_shared<platform::Descriptor>(std::move(index->file)), index->facts, "index.html");
}

Reply serve_static(const Request& req, std::string_view rest, const fs::path& folder) {
  return StaticFolder(folder).serve(req, rest);
}

}  // namespace lumivista::http_server
