// The cache space limit: measuring the albums folder and the free disk, and
// evicting the oldest album folders when a download would not fit.
#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "common/text.hpp"
#include "album_cache/cache.hpp"
#include "platform/disk_space.hpp"
#include "platform/files.hpp"

namespace lumivista {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1'048'576;

using DirKey = std::pair<uint64_t, uint64_t>;

// Device and inode identify the folder itself, so two paths leading to it through links give the
// same key.
std::optional<DirKey> dir_key(const fs::path& p) {
  auto facts = platform::target_facts(p);
  if (!facts) return std::nullopt;
  return DirKey{facts->device, facts->inode};
}

void walk(const fs::path& folder, std::set<DirKey>& entered, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // A folder that cannot be opened adds no files; the rest of the walk goes on.
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code entry_ec;
    bool is_dir = it->is_directory(entry_ec);  // follows links
    if (entry_ec) continue;
    if (!is_dir) {
      out.push_back(it->path());
      continue;
    }
    auto key = dir_key(it->path());
    // A folder already entered is skipped, which ends link loops and keeps files from being
    // counted twice. One that cannot be identified is skipped too.
    if (!key || !entered.insert(*key).second) continue;
    walk(it->path(), entered, out);
  }
}

std::mutex provider_mutex;
FreeSpaceProvider provider;

}  // namespace

std::vector<fs::path> list_files_recursive(const fs::path& folder) {
  std::vector<fs::path> out;
  std::set<DirKey> entered;
  // The starting folder counts as entered, so a link back to it is not walked again.
  if (auto key = dir_key(folder)) entered.insert(*key);
  walk(folder, entered, out);
  return out;
}

uint64_t dir_size(const fs::path& folder) {
  uint64_t total = 0;
  for (const auto& p : list_files_recursive(folder)) {
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    // A file that vanished or cannot be measured adds nothing to the total.
    if (!ec) total += size;
  }
  return total;
}

// Only the last line is read: "Avail\n 1234\n" gives 1234. An empty line or any character that is
// not a digit, after trimming and one leading plus, gives none.
std::optional<uint64_t> parse_df_available(std::string_view output) {
  if (!output.empty() && output.back() == '\n') output.remove_suffix(1);
  auto nl = output.rfind('\n');
  std::string_view line = nl == std::string_view::npos ? output : output.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = text::trim(line);
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, so value never wraps. At 1844674407370955161 a next digit of 5
    // still fits and 6 gives none.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

FreeSpaceProvider set_free_space_provider(FreeSpaceProvider p) {
  std::lock_guard lock(provider_mutex);
  // The previous provider is handed back so the caller can restore it.
  return std::exchange(provider, std::move(p));
}

std::optional<uint64_t> free_disk_bytes(const fs::path& folder) {
  FreeSpaceProvider p;
  {
    std::lock_guard lock(provider_mutex);
    // The provider is copied under the lock and called outside it, so a slow one does not block
    // others and one that sets a new provider does not deadlock.
    p = provider;
  }
  return p ? p(folder) : platform::available_disk_bytes(folder);
}

Status ensure_cache_space(const fs::path& albums, uint64_t needed, std::string_view keep) {
  uint64_t size = dir_size(albums);
  std::optional<uint64_t> free = free_disk_bytes(albums);
  log::info(kAlbumCacheLog, "캐시: {}MB, 필요: {}MB, 디스크 여유: {}MB", size / kMiB, needed / kMiB,
            free ? *free / kMiB : 0);

  // Sums saturate so a huge request reads as "too big", not as a wrap-around.
  auto add = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  // Reaching the limit exactly is still allowed.
  bool over_limit = add(size, needed) > kCacheLimitBytes;
  // Free space that could not be measured is no shortage: otherwise every
  // check would empty the cache.
  bool short_of_disk = free && *free < add(needed, kMinFreeDiskBytes);
  if (!over_limit && !short_of_disk) return ok();

  struct Candidate {
    fs::path path;
    fs::file_time_type time;
  };
  // Candidates are collected in full before anything is removed, so the listing is not disturbed
  // by deletions and a failed listing removes nothing.
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(albums, ec), end;
  if (ec) return fail(Error::from_error_code(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(Error::from_error_code(ec));
    std::error_code entry_ec;
    // Only folders are candidates; loose files in albums count towards the size but are not
    // evicted.
    if (!it->is_directory(entry_ec) || entry_ec) continue;
    auto time = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    if (!keep.empty() && it->path().filename() == fs::path(std::string(keep))) continue;
    candidates.push_back({it->path(), time});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.time < b.time; });

  uint64_t freed = 0;
  for (const auto& c : candidates) {
    // Folders go oldest first until their sizes add up to needed. With 300 MB needed and folders
    // of 200, 150 and 400 MB, the first two go and the third stays.
    if (freed >= needed) break;
    uint64_t folder_size = dir_size(c.path);
    log::info(kAlbumCacheLog, "캐시 정리: {} ({}MB)", c.path.string(), folder_size / kMiB);
    // The entry is a direct child of albums; a linked folder loses only its link.
    std::error_code rm_ec;
    fs::remove_all(c.path, rm_ec);
    freed += folder_size;
  }
  if (freed > 0) log::info(kAlbumCacheLog, "캐시 정리 완료: {}MB 확보", freed / kMiB);
  return ok();
}

}  // namespace lumivista
