/*
 * Writes, reads and acts on the record of a run's file swaps, so that a cut run can be completed
 * or undone. The calls follow one order: write_journal, put_in_place for each file,
 * write_version_file, remove_journal. After a cut, recover compares the folder with the recorded
 * sizes and digests and picks finish or take_back; clean_up comes after it and spares the names it
 * reports as kept. The journal goes last, because its presence tells the next run that work
 * remains.
 */
#include "updater/journal.hpp"

#include <cerrno>

#include "common/atomic_file.hpp"
#include "common/digest.hpp"
#include "common/json_record.hpp"
#include "updater/file_names.hpp"

namespace lumivista::updater {

namespace fs = std::filesystem;
using platform::EntryKind;
using platform::Folder;

namespace {

// A journal names at most the archive's entries; anything larger is not ours.
constexpr uint64_t kMaxJournalBytes = 1u << 20;

const json_record::Record<JournalFile>& file_record() {
  using json_record::required;
  static const json_record::Record<JournalFile> record(json_record::Form("struct JournalFile"),
                                                       {
                                                           required("name", &JournalFile::name),
                                                           required("size", &JournalFile::size),
                                                           required("sha256", &JournalFile::sha256),
                                                           required("had_original", &JournalFile::had_original),
                                                       });
  return record;
}

const json_record::Record<Journal>& journal_record() {
  using json_record::required;
  // file_record() is complete before this record is, so it is also destroyed later and its codec
  // stays valid for the list.
  static const json_record::Record<Journal> record(
      json_record::Form("struct Journal"),
      {
          required("version", &Journal::version),
          required("files", &Journal::files, json_record::list_of(file_record().codec())),
      });
  return record;
}

// Whether `name` is a regular file with the content the journal records.
bool holds(const Folder& folder, const std::string& name, const JournalFile& file) {
  if (folder.kind(name) != EntryKind::File) return false;
  auto data = folder.read_file(name, file.size);
  // The size is compared first, so a file of another length is turned down without computing a
  // digest.
  return data && data->size() == file.size && digest::sha256_hex(*data) == file.sha256;
}

Status remove_if_there(const Folder& folder, const std::string& name) {
  if (folder.kind(name) == EntryKind::Missing) return ok();
  auto st = folder.remove(name);
  // The file may vanish between the look and the removal; it is gone either way, which is what the
  // caller wants.
  if (!st && st.error().sys_errno() == ENOENT) return ok();
  return st;
}

// A failure with the file it concerns: "<name>: <system error text>".
Status about(const std::string& name, Status st) {
  if (st) return st;
  return fail("{}: {}", name, os_error_text(st.error()));
}

Status finish(const Folder& folder, const Journal& journal, const fs::path& version_file) {
  for (const auto& file : journal.files) {
    // A file swapped before the cut no longer has its staged copy, so a second put_in_place would
    // fail at the rename. Skipping it lets finish be repeated after a partial run.
    if (holds(folder, file.name, file)) continue;
    if (auto st = about(file.name, put_in_place(folder, file)); !st) return st;
  }
  (void)folder.sync();
  // Written before the journal is removed: if this fails, the journal stays and the next recover
  // comes back here with the files already in place.
  if (auto st = about(version_file.string(), write_version_file(version_file, journal.version)); !st) return st;
  return about(std::string(kJournalName), remove_journal(folder));
}

}  // namespace

std::string staged_name(std::string_view name) { return std::string(name) + std::string(kStagingSuffix); }
std::string backup_name(std::string_view name) { return std::string(name) + std::string(kBackupSuffix); }

std::string journal_json(const Journal& journal) { return journal_record().text(journal, {.pretty = false}); }

Result<Journal> read_journal_json(std::string_view json) {
  auto journal = journal_record().parse(json);
  if (!journal) return journal;
  for (const auto& f : journal->files) {
    // These names become targets of renames and removals, so one bad name, such as notes.txt,
    // refuses the whole journal before any file is touched.
    if (!is_program_file_name(f.name)) return fail("journal names no program file: {}", f.name);
  }
  return journal;
}

Status write_journal(const Folder& folder, const Journal& journal) {
  std::string temp(kJournalTempName);
  // A run cut before the rename below can leave this file behind; the name is freed before the new
  // journal is created.
  if (auto st = remove_if_there(folder, temp); !st) return st;
  if (auto st = folder.create_file(temp, journal_json(journal), 0644); !st) return st;
  if (auto st = folder.rename(temp, kJournalName); !st) return st;
  // The rename must be on disk before the first swap; otherwise a cut could leave changed files
  // with no journal to explain them. Callers start swapping only once this succeeds.
  return folder.sync();
}

Status remove_journal(const Folder& folder) {
  if (auto st = remove_if_there(folder, std::string(kJournalName)); !st) return st;
  return folder.sync();
}

Status write_version_file(const fs::path& version_file, std::string_view version) {
  std::error_code ec;
  fs::create_directories(version_file.parent_path(), ec);
  if (ec) return fail(Error::from_error_code(ec));
  return atomic_file::write(version_file, version);
}

Status put_in_place(const Folder& folder, const JournalFile& file) {
  std::string backup = backup_name(file.name);
  // The second test covers an old file that has disappeared since the journal was written: there
  // is nothing to link, and the staged file can still take the name.
  if (file.had_original && folder.kind(file.name) != EntryKind::Missing) {
    // A backup of this same run's link, or of nothing useful: made afresh
    // from the old file, which is still under its name.
    if (auto st = remove_if_there(folder, backup); !st) return st;
    if (auto st = folder.link(file.name, backup); !st) return st;
  }
  return folder.rename(staged_name(file.name), file.name);
}

Status take_back(const Folder& folder, const Journal& journal) {
  // Safe to repeat after a failure part way: a file already taken back no longer holds the new
  // content, so the next pass leaves it alone and goes on to the others.
  for (auto it = journal.files.rbegin(); it != journal.files.rend(); ++it) {
    const JournalFile& file = *it;
    // Only a name that holds the recorded new content can have been swapped. Any other content is
    // left as it is, and just the staged copy is removed.
    if (holds(folder, file.name, file)) {
      std::string backup = backup_name(file.name);
      if (!file.had_original) {
        if (auto st = about(file.name, folder.remove(file.name)); !st) return st;
      } else if (folder.kind(backup) == EntryKind::File) {
        if (auto st = about(file.name, folder.rename(backup, file.name)); !st) return st;
      }
      // Else the old content was the new one: nothing to put back.
    }
    std::string staged = staged_name(file.name);
    if (auto st = about(staged, remove_if_there(folder, staged)); !st) return st;
  }
  (void)folder.sync();
  return ok();
}

RecoveryResult recover(const Folder& folder, const fs::path& version_file) {
  RecoveryResult out;
  if (folder.kind(kJournalName) == EntryKind::Missing) return out;
  auto text = folder.read_file(kJournalName, kMaxJournalBytes);
  // A failed read and a failed parse end in the same Result, so both are handled by the branch
  // below.
  auto journal = text ? read_journal_json(*text) : Result<Journal>(text.error());
  if (!journal) {
    // Written whole and renamed in, a journal cannot be torn: one that cannot
    // be read is not ours to follow.
    auto removed = remove_journal(folder);
    // The result stays Recovery::None, so the caller goes on as if no run had been cut.
    if (removed) return out;
    out.what = Recovery::Unfinished;
    out.error = fmt::format("{}: {}", kJournalName, os_error_text(removed.error()));
    return out;
  }
  bool complete = true;
  for (const auto& file : journal->files) {
    // Each file needs its new content under one of its two names. With a.exe already swapped and
    // b.exe still staged whole, the run goes forward; if b.exe's staged copy is cut short, a.exe
    // is taken back instead.
    if (!holds(folder, file.name, file) && !holds(folder, staged_name(file.name), file)) complete = false;
  }
  Status st = complete ? finish(folder, *journal, version_file) : take_back(folder, *journal);
  // finish has already removed the journal; after take_back it is removed here, and only if every
  // file was taken back.
  if (st && !complete) st = about(std::string(kJournalName), remove_journal(folder));
  if (st) {
    out.what = complete ? Recovery::RolledForward : Recovery::RolledBack;
    return out;
  }
  out.what = Recovery::Unfinished;
  out.error = st.error().to_string();
  // The next run decides afresh between forward and back, so both the staged copies and the
  // backups must survive clean_up.
  for (const auto& file : journal->files) {
    out.kept.insert(staged_name(file.name));
    out.kept.insert(backup_name(file.name));
  }
  return out;
}

void clean_up(const Folder& folder, const std::set<std::string>& kept) {
  auto names = folder.names();
  if (!names) return;
  for (const auto& name : *names) {
    if (kept.contains(name)) continue;
    bool leftover = name == kJournalTempName || staged_program(name).has_value();
    // A backup whose program is missing may be the last copy of it, so it is left; x.exe.old goes
    // only while x.exe exists.
    if (auto original = backed_up_program(name)) leftover = folder.kind(*original) != EntryKind::Missing;
    if (leftover) (void)folder.remove(name);
  }
}

}  // namespace lumivista::updater
