// One update run: clean up the backups of the last run, read the manifest,
// compare versions, and (unless only checking) download, verify and put the
// new program files in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace lumivista::updater {

inline constexpr std::string_view kVersionFileName = "version.txt";
// The archive is held in memory; larger ones are refused.
inline constexpr uint64_t kMaxArchiveBytes = 256ull << 20;
inline constexpr uint64_t kMaxManifestBytes = 1ull << 20;
// Largest inflated program file taken from the archive.
inline constexpr uint64_t kMaxEntryBytes = 256ull << 20;

struct UpdaterOptions {
  // The program folder: clean-up, targets and backups all lie directly in it.
  std::filesystem::path program_dir;
  // Where version.txt is kept.
  std::filesystem::path data_dir;
  std::string manifest_url;
  // Until an answer's head arrives, and then for reading its body.
  std::chrono::milliseconds head_timeout{20000};
  std::chrono::milliseconds body_timeout{20000};
  uint64_t max_archive_bytes = kMaxArchiveBytes;
  uint64_t max_entry_bytes = kMaxEntryBytes;
};

struct UpdateOutcome {
  std::string current;
  std::string latest;
  bool updated = false;
  std::string message;

  // "[updater] current=… latest=… updated=true|false — <message>", no line end.
  std::string result_line() const;
  // 10 when files were replaced, else 0.
  int exit_code() const { return updated ? 10 : 0; }
};

// Whether the manifest's digest text names `actual_hex`: white space at both
// ends ignored, letters compared without case; an empty text never matches.
bool sha256_matches(std::string_view expected, std::string_view actual_hex);

// The version this installation runs: the higher of the built-in version and
// the one version.txt records (so an applied archive is not applied again).
std::string current_version(const std::filesystem::path& data_dir);

// Never fails: every failure ends in an outcome with its message.
UpdateOutcome run_update(bool apply, const UpdaterOptions& options);

}  // namespace lumivista::updater
