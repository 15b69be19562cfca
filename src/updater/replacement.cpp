#include "updater/replacement.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/digest.hpp"

namespace lumivista::updater {

using platform::EntryKind;

Replacement::Replacement(const platform::Folder& folder, std::filesystem::path version_file)
    : folder_(folder), version_file_(std::move(version_file)) {}

Replacement::~Replacement() { discard_staged(); }

void Replacement::record(const std::string& name, const Error& error) {
  failures_.push_back(fmt::format("{}: {}", name, os_error_text(error)));
}

void Replacement::stage(const std::string& name, std::string_view data) {
  std::string temp = staged_name(name);
  // A staged copy of an earlier entry of the same name goes first; a link
  // there is removed, never followed.
  if (folder_.kind(temp) != EntryKind::Missing) (void)folder_.remove(temp);
  if (auto st = folder_.create_file(temp, data, 0755); !st) {
    record(name, st.error());
    return;
  }
  JournalFile file{name, data.size(), digest::sha256_hex(data), false};
  auto same = std::find_if(files_.begin(), files_.end(), [&](const JournalFile& f) { return f.name == name; });
  if (same == files_.end()) {
    files_.push_back(std::move(file));
  } else {
    *same = std::move(file);
  }
}

void Replacement::discard_staged() {
  for (const auto& file : files_) (void)folder_.remove(staged_name(file.name));
  files_.clear();
}

uint32_t Replacement::commit(const std::string& version) {
  // Before the journal: each old file's backup name must be free, so that
  // the swaps after it cannot fail on a leftover.
  for (auto& file : files_) {
    if (!failures_.empty()) break;
    EntryKind original = folder_.kind(file.name);
    file.had_original = original != EntryKind::Missing;
    std::string backup = backup_name(file.name);
    if (file.had_original && folder_.kind(backup) != EntryKind::Missing) {
      if (auto st = folder_.remove(backup); !st) record(file.name, st.error());
    }
  }
  if (!failures_.empty()) {
    discard_staged();
    return 0;
  }
  Journal journal{version, files_};
  if (auto st = write_journal(folder_, journal); !st) {
    record(std::string(kJournalName), st.error());
    discard_staged();
    (void)remove_journal(folder_);
    return 0;
  }
  for (const auto& file : journal.files) {
    if (auto st = put_in_place(folder_, file); !st) {
      record(file.name, st.error());
      // Undone at once; should that fail too, the journal stays and the next
      // run finishes the undoing.
      if (take_back(folder_, journal)) (void)remove_journal(folder_);
      files_.clear();
      return 0;
    }
  }
  files_.clear();
  (void)folder_.sync();
  // The files are in place: should the version file fail now, the journal
  // stays and the next run writes it.
  if (write_version_file(version_file_, version)) (void)remove_journal(folder_);
  return static_cast<uint32_t>(journal.files.size());
}

}  // namespace lumivista::updater
