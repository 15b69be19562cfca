// The updater's journal: what a run is about to change in the program
// folder, written whole and synced before the first change and removed once
// the run is complete. A run cut at any moment (a power cut, the launcher's
// deadline) is finished or undone from it by the next run, so the folder
// holds the old release or the new one whole.
//
// Every program file goes through the same states: the old file under its
// name and the new one staged as "<name>.new"; the old file with a second
// name "<name>.old"; the new file renamed over the name. The name never
// vanishes, so every program starts whatever the moment of the cut.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/folder.hpp"

namespace lumivista::updater {

inline constexpr std::string_view kJournalName = "lumivista-updater.journal";
// The journal is written here first and renamed into place, so it is either
// whole or absent.
inline constexpr std::string_view kJournalTempName = "lumivista-updater.journal.tmp";
// Every run of the updater holds the lock on this file in its folder.
inline constexpr std::string_view kLockName = "lumivista-updater.lock";

struct JournalFile {
  std::string name;           // the program file
  uint64_t size = 0;          // of its new content
  std::string sha256;         // of its new content
  bool had_original = false;  // an old file of that name was there
  bool operator==(const JournalFile&) const = default;
};

struct Journal {
  std::string version;  // what version.txt names once the run is complete
  std::vector<JournalFile> files;
  bool operator==(const Journal&) const = default;
};

std::string staged_name(std::string_view name);
std::string backup_name(std::string_view name);

std::string journal_json(const Journal& journal);
// Refuses a journal whose file names are not program file names.
Result<Journal> read_journal_json(std::string_view json);

// Written through the temporary name, synced, renamed in, folder synced.
Status write_journal(const platform::Folder& folder, const Journal& journal);
// Removes the journal and syncs the folder.
Status remove_journal(const platform::Folder& folder);

// Creates the version file's folder and writes the version, exactly as given,
// as the whole file.
Status write_version_file(const std::filesystem::path& version_file, std::string_view version);

// One file's new content put in place: the old file linked to its backup
// name, then the staged file renamed over the name.
Status put_in_place(const platform::Folder& folder, const JournalFile& file);
// Every file of the journal back as it was before the run, last file first;
// the staged copies removed. Stops at the first failure.
Status take_back(const platform::Folder& folder, const Journal& journal);

enum class Recovery { None, RolledForward, RolledBack, Unfinished };

struct RecoveryResult {
  Recovery what = Recovery::None;
  // While unfinished: the files the journal still needs, which no clean-up
  // may remove, and why it could not be finished.
  std::set<std::string> kept;
  std::string error;
};

// Finishes or undoes the run the journal shows unfinished. It is rolled
// forward when every file is in place or staged complete (size and digest as
// recorded), and version.txt is written; otherwise rolled back, version.txt
// left as it is. A journal that cannot be read names nothing and is removed.
RecoveryResult recover(const platform::Folder& folder, const std::filesystem::path& version_file);

// Removes what earlier runs left behind: the backups "<program>.old" of
// programs that are there, the staged copies "<program>.new", and the
// journal's temporary file; never a name in `kept`. Failures are passed over.
void clean_up(const platform::Folder& folder, const std::set<std::string>& kept);

}  // namespace lumivista::updater
