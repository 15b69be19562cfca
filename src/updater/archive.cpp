/*
 * Reads an update ZIP from memory through libzip. open() wraps the bytes in a read-only archive,
 * program_entries() checks the directory and lists the entries to take, and read() inflates one of
 * them. The listed index and declared size link the last two: read() uses the size both as its
 * ceiling and as the exact length it demands. declared_entry_count stands apart and parses the raw
 * end records without an open archive.
 */
#include "updater/archive.hpp"

#include <zip.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "updater/file_names.hpp"

namespace lumivista::updater {

namespace {

// Inflated data is read in pieces of this size into a buffer that grows
// with it.
constexpr size_t kReadPiece = 256u << 10;

// Sorts libzip's codes under three prefixes. For read, seek and memory errors the system error is
// preferred, and libzip's own text serves when that is 0.
std::string zip_error_text(zip_error_t* error) {
  int code = zip_error_code_zip(error);
  std::string reason = zip_error_strerror(error);
  switch (code) {
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_OPNOTSUPP:
      return "unsupported Zip archive: " + reason;
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_MEMORY:
      if (zip_error_code_system(error) != 0) return "i/o error: " + os_error_text(zip_error_code_system(error));
      return "i/o error: " + reason;
    default:
      return "invalid Zip archive: " + reason;
  }
}

// Only whole multiples become MiB, so the text never rounds: 268435456 gives "256 MiB", one byte
// more is written out in bytes.
std::string size_text(uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{}바이트", bytes);
}

// Goes from the last byte to the first: 34 12 (hex) gives 0x1234. The range is not checked here,
// so callers must make sure that at + width lies within the bytes.
uint64_t little_endian(std::string_view bytes, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

std::string entry_count_cap_text(uint64_t max_entries) {
  return fmt::format("압축 한도 초과: 항목 수 {}개", max_entries);
}
std::string total_size_cap_text(uint64_t max_total) {
  return fmt::format("압축 한도 초과: 해제 크기 합계 {}", size_text(max_total));
}
std::string entry_size_cap_text(uint64_t max_entry) {
  return fmt::format("압축 한도 초과: 파일 크기 {}", size_text(max_entry));
}

std::optional<uint64_t> declared_entry_count(std::string_view bytes) {
  constexpr size_t kEndRecord = 22, kLocator = 20, kMaxComment = 0xffff;
  if (bytes.size() < kEndRecord) return std::nullopt;
  size_t lowest = bytes.size() > kEndRecord + kMaxComment ? bytes.size() - kEndRecord - kMaxComment : 0;
  // The end record is 22 bytes plus a comment of up to 65535, so the search runs backwards from
  // the last possible start: in a 100-byte file from 78 down to 0, both included.
  for (size_t at = bytes.size() - kEndRecord + 1; at-- > lowest;) {
    if (bytes.compare(at, 4, "PK\x05\x06") != 0) continue;
    uint64_t count = little_endian(bytes, at + 10, 2);
    // 0xffff marks a count moved to the ZIP64 record, whose 20-byte locator sits directly before
    // this one. Without a locator, 65535 is taken as the real count.
    if (count != 0xffff || at < kLocator || bytes.compare(at - kLocator, 4, "PK\x06\x07") != 0) return count;
    uint64_t record = little_endian(bytes, at - kLocator + 8, 8);
    // The first test keeps the subtraction from wrapping; the second guarantees the 56 fixed
    // bytes, which cover the count read at offset 32.
    if (record > bytes.size() || bytes.size() - record < 56 || bytes.compare(record, 4, "PK\x06\x06") != 0) {
      return count;
    }
    return little_endian(bytes, record + 32, 8);
  }
  return std::nullopt;
}

Result<UpdateArchive> UpdateArchive::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the bytes, which it reads in place.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* z = nullptr;
  if (source) {
    z = zip_open_from_source(source, ZIP_RDONLY, &error);
    // libzip takes over the source only when opening succeeds; after a failure it must be freed
    // here.
    if (!z) zip_source_free(source);
  }
  if (!z) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return fail(std::move(text));
  }
  zip_error_fini(&error);
  return UpdateArchive(z);
}

UpdateArchive::~UpdateArchive() {
  // Discarding closes without writing anything. The pointer is null in an archive that was moved
  // from.
  if (zip_) zip_discard(zip_);
}

Result<std::vector<ProgramEntry>> UpdateArchive::program_entries(const ArchiveLimits& limits) const {
  zip_int64_t count = zip_get_num_entries(zip_, 0);
  if (count < 0 || static_cast<uint64_t>(count) > limits.max_entries) {
    return fail(entry_count_cap_text(limits.max_entries));
  }
  std::vector<ProgramEntry> out;
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    // Strict decoding follows the ZIP rules for the name's encoding instead of guessing it.
    const char* raw_name = zip_get_name(zip_, index, ZIP_FL_ENC_STRICT);
    if (!raw_name) continue;
    auto name = entry_file_name(raw_name);
    // Rejected names are passed over before the checks below, so such an entry's encryption,
    // method or size neither fails the archive nor adds to the total.
    if (!name) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, index, 0, &st) != 0) {
      return fail("{}: {}", *name, zip_error_text(zip_get_error(zip_)));
    }
    // The fields of st mean something only when their bits are set in valid.
    constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    if ((st.valid & kNeeded) != kNeeded) return fail("{}: invalid Zip archive: incomplete entry header", *name);
    if (st.encryption_method != ZIP_EM_NONE) return fail("{}: unsupported Zip archive: encrypted entry", *name);
    if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
      return fail("{}: unsupported Zip archive: compression method {}", *name, st.comp_method);
    }
    if (st.size > limits.max_entry) return fail("{}: {}", *name, entry_size_cap_text(limits.max_entry));
    // Each size has passed max_entry and the earlier total max_total, so with the default limits
    // the sum cannot overflow. Two entries of 256 MiB just fit in 512 MiB; one more byte fails.
    total += st.size;
    if (total > limits.max_total) return fail(total_size_cap_text(limits.max_total));
    out.push_back({std::move(*name), index, st.size});
  }
  return out;
}

Result<std::string> UpdateArchive::read(const ProgramEntry& entry) const {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(zip_, entry.index, 0));
  if (!file) return fail("{}: {}", entry.file_name, zip_error_text(zip_get_error(zip_)));
  std::string data;
  const uint64_t limit = entry.declared_size;
  // At the top of each round data.size() is at most limit, so the subtraction cannot wrap. A
  // declared 307200 bytes asks for 262144, then 45057, then 1, and that last read returns 0. Short
  // reads only add rounds.
  for (;;) {
    // One byte more than allowed is asked for, so an entry that inflates
    // beyond its declared size is caught instead of cut.
    size_t want = static_cast<size_t>(std::min<uint64_t>(kReadPiece, limit - data.size() + 1));
    size_t had = data.size();
    data.resize(had + want);
    zip_int64_t n = zip_fread(file.get(), data.data() + had, want);
    if (n < 0) return fail("{}: {}", entry.file_name, zip_error_text(zip_file_get_error(file.get())));
    data.resize(had + static_cast<size_t>(n));
    if (data.size() > limit) return fail("{}: invalid Zip archive: entry larger than its declared size", entry.file_name);
    // The loop runs until a read gives 0 and does not stop at the declared size, because libzip
    // compares the CRC at the end of the data.
    if (n == 0) break;
  }
  if (data.size() != entry.declared_size) {
    return fail("{}: invalid Zip archive: entry smaller than its declared size", entry.file_name);
  }
  // Released first so the deleter does not close it a second time; the close result is needed
  // here, while the early returns above leave closing to the deleter.
  int closed = zip_fclose(file.release());
  if (closed != 0) {
    zip_error_t error;
    zip_error_init_with_code(&error, closed);
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return fail("{}: {}", entry.file_name, text);
  }
  return data;
}

}  // namespace lumivista::updater
