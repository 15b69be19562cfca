// The Winlogon values of the system's registry (the key
// "SOFTWARE\Microsoft\Windows NT\CurrentVersion\Winlogon" under
// HKEY_LOCAL_MACHINE, which names the user shell). On this platform they live
// in a small file store of "name=value" lines, owned by root and readable by
// its owner only; LUMIVISTA_WINLOGON_STORE moves it (the tests use a temp file).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace lumivista::platform {

inline constexpr const char* kWinlogonStoreVariable = "LUMIVISTA_WINLOGON_STORE";
inline constexpr const char* kDefaultWinlogonStore = "/etc/lumivista/winlogon";

// $LUMIVISTA_WINLOGON_STORE when set and not empty, else the default path.
std::filesystem::path winlogon_store_path();

// The key opened with the right to set values.
class WinlogonKey {
 public:
  // Fails, as the registry does without administrator rights, when this
  // process may not write the store: its folder cannot be made or written,
  // or the file is a link, not a regular file, or owned by another user.
  static Result<WinlogonKey> open_for_write(const std::filesystem::path& store = winlogon_store_path());

  // Sets one string value, keeping the others, and replaces the file whole
  // (mode 0600). Names hold no "=" and no line break, values no line break.
  Status set_string(std::string_view name, std::string_view value);
  // Removes one value, keeping the others; a missing value is no failure.
  Status delete_value(std::string_view name);

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit WinlogonKey(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The registry's error code for a failure of the store: 5 (access denied)
// for refused rights (EACCES, EPERM, a read-only file system, a store that is
// a link, not a regular file or another user's), 2 and 3 for a missing file
// or folder, 112 for a full disk, 87 for a name or value the store cannot
// hold, 1 for anything else.
unsigned long registry_error_code(const Error& error);

// One value of the store; none when the store or the value does not exist.
Result<std::optional<std::string>> read_winlogon_value(std::string_view name,
                                                       const std::filesystem::path& store = winlogon_store_path());

}  // namespace lumivista::platform
