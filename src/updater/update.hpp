// One update run: under the program folder's lock, finish or undo a run a
// cut left unfinished and clean up what earlier runs left, read the
// manifest, compare versions, and (unless only checking) download, verify
// and put the new program files in place, all of them or none.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/url.hpp"
#include "updater/archive.hpp"

namespace lumivista::updater {

inline constexpr std::string_view kVersionFileName = "version.txt";
// A longer version file is no version of ours: the built-in one counts.
inline constexpr uint64_t kMaxVersionFileBytes = 256;
// The archive is held in memory; larger ones are refused.
inline constexpr uint64_t kMaxArchiveBytes = 256ull << 20;
inline constexpr uint64_t kMaxManifestBytes = 1ull << 20;
// A run gives up before it changes anything once this much time has passed,
// well inside the launcher's wait for it.
inline constexpr std::chrono::seconds kRunTimeLimit{150};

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
  ArchiveLimits limits;
  // From the start of the run (the wait for another run included) to the
  // journal; the commit after it is never cut short.
  std::chrono::milliseconds time_limit = kRunTimeLimit;
  const Clock* clock = &Clock::system();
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

// The redirects a release may follow: to the manifest address's own origin,
// or to https.
bool release_redirect_allowed(const url::Url& manifest, const url::Url& to);

// Never fails: every failure ends in an outcome with its message. The run
// holds the lock of the program folder throughout, so a second run waits;
// it first finishes or undoes a run that a cut left unfinished.
UpdateOutcome run_update(bool apply, const UpdaterOptions& options);

}  // namespace lumivista::updater
