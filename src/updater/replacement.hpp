// Putting new program files in place so that none is ever missing or torn.
// Each new file is first written whole beside its target ("<name>.new",
// synced); only when every one is written is the journal written, and then
// each old file gets its backup name "<name>.old" as a second name and the
// new one is renamed over its name. A failure undoes every swap, so a run
// replaces all of its files or none; a cut is finished by the next run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folder.hpp"
#include "updater/journal.hpp"

namespace lumivista::updater {

class Replacement {
 public:
  // Works in `folder` (every name is a file directly in it); a complete run
  // writes its version into `version_file`.
  Replacement(const platform::Folder& folder, std::filesystem::path version_file);
  ~Replacement();  // staged files that were not committed are removed
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Writes the new content of the file `name` (a program file name) beside
  // it, mode 0755, never through a link. Staging a name again replaces its
  // content. A failure is recorded as "<name>: <system error text>".
  void stage(const std::string& name, std::string_view data);

  // Puts every staged file in place, in the order first staged, and records
  // `version` in the version file. Gives the number of files replaced; with
  // a failure, recorded or met here, nothing is replaced (every swap undone,
  // the staged files removed) and the result is 0.
  uint32_t commit(const std::string& version);

  // Removes the staged files.
  void discard_staged();

  size_t staged_count() const { return files_.size(); }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  void record(const std::string& name, const Error& error);

  const platform::Folder& folder_;
  std::filesystem::path version_file_;
  std::vector<JournalFile> files_;
  std::vector<std::string> failures_;
};

}  // namespace lumivista::updater
