// The update archive, held in memory: its directory is checked against the
// caps before anything is inflated, so a small archive that declares huge
// entries costs nothing, and each program file is then read whole with its
// size and CRC checked, its buffer growing only as data actually inflates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

struct zip;

namespace lumivista::updater {

inline constexpr uint64_t kMaxArchiveEntries = 1000;
inline constexpr uint64_t kMaxInflatedBytes = 512ull << 20;
inline constexpr uint64_t kMaxEntryBytes = 256ull << 20;

struct ArchiveLimits {
  uint64_t max_entries = kMaxArchiveEntries;  // entries in the directory, taken or not
  uint64_t max_total = kMaxInflatedBytes;     // all taken entries, declared or actual
  uint64_t max_entry = kMaxEntryBytes;        // one taken entry
};

// A program file the archive carries: the file it is written to and the
// entry it comes from.
struct ProgramEntry {
  std::string file_name;
  uint64_t index = 0;
  uint64_t declared_size = 0;
};

class UpdateArchive {
 public:
  // Opens the bytes (which must outlive the archive). The error is the ZIP
  // error text: "invalid Zip archive: ...", "unsupported Zip archive: ..."
  // or "i/o error: ...".
  static Result<UpdateArchive> open(std::string_view bytes);
  ~UpdateArchive();
  UpdateArchive(UpdateArchive&& other) noexcept : zip_(other.zip_) { other.zip_ = nullptr; }
  UpdateArchive(const UpdateArchive&) = delete;
  UpdateArchive& operator=(const UpdateArchive&) = delete;
  UpdateArchive& operator=(UpdateArchive&&) = delete;

  // The entries the name rules take as program files, in archive order, once
  // the directory passes the caps and each of them can be opened. Fails with
  // "압축 한도 초과: <cap>" or "<file name>: <reason>".
  Result<std::vector<ProgramEntry>> program_entries(const ArchiveLimits& limits) const;

  // The whole inflated data of the entry, its size exactly the declared one
  // and its CRC checked; a byte past the declared size is refused as it
  // arrives, so the declared sizes bound what the archive can cost. Fails
  // with "<file name>: <reason>".
  Result<std::string> read(const ProgramEntry& entry) const;

 private:
  explicit UpdateArchive(zip* z) : zip_(z) {}
  zip* zip_ = nullptr;
};

// "압축 한도 초과: 항목 수 1000개" and its kin.
std::string entry_count_cap_text(uint64_t max_entries);
std::string total_size_cap_text(uint64_t max_total);
std::string entry_size_cap_text(uint64_t max_entry);

// The number of entries an archive's end record declares (the ZIP64 one when
// the classic record says so); none when no end record is found.
std::optional<uint64_t> declared_entry_count(std::string_view bytes);

}  // namespace lumivista::updater
