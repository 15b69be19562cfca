// A read-only folder served under a path prefix: GET and HEAD only, plain
// names resolved inside the folder and nothing outside it (links included),
// a file name with a trailing slash naming nothing, a folder answered by its
// index.html after a 307 to the slash form, no listing, conditional requests
// on the modification time, and byte ranges (no other reply applies a Range
// header). A file's bytes go from the kernel's page cache to the socket,
// never through this program's memory.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http_server/reply.hpp"
#include "http_server/request.hpp"
#include "platform/folder.hpp"

namespace lumivista::http_server {

// A folder served under a prefix. It stays open between requests (and is
// opened again when another folder takes its place), so a request opens
// only the file it names, and the sub-folder that holds it: descriptors are
// the one table all event loops share. What a name holds is looked at
// before anything there is opened: a FIFO or a device is never opened.
class StaticFolder {
 public:
  explicit StaticFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
  StaticFolder(const StaticFolder&) = delete;
  StaticFolder& operator=(const StaticFolder&) = delete;

  // `rest` is the raw path after the prefix ("" or starting with '/').
  Reply serve(const Request& request, std::string_view rest) const;

 private:
  Result<std::shared_ptr<const platform::OpenFolder>> open() const;

  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const platform::OpenFolder> open_;
};

// The same, the folder opened for this request alone.
Reply serve_static(const Request& request, std::string_view rest, const std::filesystem::path& folder);

// The content type for a file name's extension ("application/octet-stream"
// when it has no known type).
std::string_view content_type_for(const std::filesystem::path& file);

// The byte range a Range header asks of a file of `size` bytes.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};
enum class RangeAnswer { Whole, Partial, Unsatisfiable };
struct RangeChoice {
  RangeAnswer answer = RangeAnswer::Whole;
  ByteRange range;
};
// One "bytes=" range: an end past the file is clamped, a start at or past the
// end (or a suffix of 0) is unsatisfiable; another unit, several ranges or a
// malformed one mean the whole file.
RangeChoice choose_range(std::string_view range_header, uint64_t size);

// "Sun, 06 Nov 1994 08:49:37 GMT", and back (none for another form).
std::string http_date(std::time_t t);
std::optional<std::time_t> parse_http_date(std::string_view text);

}  // namespace lumivista::http_server
