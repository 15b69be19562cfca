/*
 * Keeps string values as "name=value" lines in one file. A WinlogonKey holds only the store's
 * path, so each change reads the whole list through read_entries, edits it in memory and writes
 * the whole file back through write_entries. Reading goes through read_entries too, so a link or
 * other non-regular file is refused on every path. Failures carry their errno in the Error, which
 * registry_error_code then turns into a registry number.
 */
#include "platform/winlogon.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "platform/env.hpp"

namespace lumivista::platform {

namespace fs = std::filesystem;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Splits at the first "=" only, so "Shell=a=b" gives the name "Shell" and the value "a=b". A line
// with no "=" or with nothing before it yields no entry.
Entries parse_entries(std::string_view text) {
  Entries out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return out;
}

// Refused as the registry refuses a key it may not open: access denied.
Error not_regular(const fs::path& store) {
  return Error::from_errno(EACCES).add_context(fmt::format("Winlogon 저장소가 일반 파일이 아님: {}", store.string()));
}

Status write_entries(const fs::path& store, const Entries& entries);

Result<Entries> read_entries(const fs::path& store) {
  struct stat st{};
  // lstat looks at a link itself rather than its target, so the regular-file test below can refuse
  // it. A missing store counts as empty, which lets the first set_string create it.
  if (::lstat(store.c_str(), &st) != 0) {
    if (errno == ENOENT) return Entries{};
    return fail(Error::from_errno(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(not_regular(store));
  auto text = atomic_file::read(store, atomic_file::kMaxSettingsFileBytes, atomic_file::Links::Refuse);
  if (!text) return fail(text.error());
  return parse_entries(*text);
}

// Written beside the store with owner-only rights before the rename, so the
// store is never readable by others, not even for a moment.
Status write_private(const fs::path& store, std::string_view bytes) {
  auto temp = atomic_file::write_temp_for(store, bytes, 0600);
  if (!temp) return fail(std::move(temp.error()));
  // Until the replace succeeds the old store stays in place, and the temporary file has to be
  // removed here or it would remain beside it.
  if (auto placed = atomic_file::replace(*temp, store); !placed) {
    ::unlink(temp->c_str());
    return placed;
  }
  return ok();
}

Status write_entries(const fs::path& store, const Entries& entries) {
  std::string text;
  for (const auto& [k, v] : entries) text += fmt::format("{}={}\n", k, v);
  return write_private(store, text);
}

}  // namespace

fs::path winlogon_store_path() {
  if (auto v = env_text(kWinlogonStoreVariable); v && !v->empty()) return fs::path(*v);
  return fs::path(kDefaultWinlogonStore);
}

Result<WinlogonKey> WinlogonKey::open_for_write(const fs::path& store) {
  // A bare file name has an empty parent path, which stands for the current folder.
  fs::path folder = store.parent_path().empty() ? fs::path(".") : store.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::from_error_code(ec));
  // The folder's write permission matters because each write puts a new file beside the store and
  // moves it into place.
  if (::access(folder.c_str(), W_OK) != 0) return fail(Error::from_errno(errno));
  struct stat st{};
  if (::lstat(store.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return fail(not_regular(store));
    if (st.st_uid != ::geteuid()) {
      return fail(Error::from_errno(EACCES).add_context(fmt::format("Winlogon 저장소의 소유자가 다름: {}", store.string())));
    }
  } else if (errno != ENOENT) {
    return fail(Error::from_errno(errno));
  }
  return WinlogonKey(store);
}

Status WinlogonKey::set_string(std::string_view name, std::string_view value) {
  // A name holding "=" would be read back cut short: "a=b" with value "c" would return as "a" with
  // value "b=c".
  if (name.empty() || name.find_first_of("=\n\r") != std::string_view::npos) {
    return fail("Winlogon 값 이름이 올바르지 않음: {}", name);
  }
  if (value.find_first_of("\n\r") != std::string_view::npos) return fail("Winlogon 값에 줄바꿈이 있음: {}", name);
  auto entries = read_entries(path_);
  if (!entries) return fail(entries.error());
  bool replaced = false;
  // The loop runs on after a match, so duplicate lines of one name all take the new value.
  for (auto& [k, v] : *entries) {
    if (k == name) {
      v = std::string(value);
      replaced = true;
    }
  }
  if (!replaced) entries->emplace_back(std::string(name), std::string(value));
  return write_entries(path_, *entries);
}

Status WinlogonKey::delete_value(std::string_view name) {
  auto entries = read_entries(path_);
  if (!entries) return fail(entries.error());
  auto removed = std::erase_if(*entries, [&](const auto& e) { return e.first == name; });
  // With nothing removed the file is not rewritten, and a missing store is not created.
  if (removed == 0) return ok();
  return write_entries(path_, *entries);
}

unsigned long registry_error_code(const Error& error) {
  switch (error.sys_errno()) {
    case EACCES:
    case EPERM:
    case EROFS:
      return 5;  // ERROR_ACCESS_DENIED
    case ENOENT:
      return 2;  // ERROR_FILE_NOT_FOUND
    case ENOTDIR:
      return 3;  // ERROR_PATH_NOT_FOUND
    case ENOSPC:
      return 112;  // ERROR_DISK_FULL
    case 0:  // a name or value the store cannot hold
    case EINVAL:
      return 87;  // ERROR_INVALID_PARAMETER
    default:
      return 1;  // ERROR_INVALID_FUNCTION
  }
}

Result<std::optional<std::string>> read_winlogon_value(std::string_view name, const fs::path& store) {
  auto entries = read_entries(store);
  if (!entries) return fail(entries.error());
  std::optional<std::string> out;
  // Without a break the last duplicate wins: "A=1" followed by "A=2" gives "2".
  for (const auto& [k, v] : *entries) {
    if (k == name) out = v;
  }
  return out;
}

}  // namespace lumivista::platform
