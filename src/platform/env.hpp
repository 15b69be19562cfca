// Environment and process facts: variables, the running executable, the
// machine-wide data root. Tests override them through the seams below.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace lumivista::platform {

// The variable's value; none when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);
// The variable's value as a whole decimal integer (a sign allowed); none
// when it is unset or anything else.
std::optional<long long> env_integer(const char* name);
// The variable as whole milliseconds of at least `at_least` (the shorter
// periods tests set); none when it is unset, anything else or less.
inline std::optional<std::chrono::milliseconds> env_millis(const char* name, long long at_least = 1) {
  auto ms = env_integer(name);
  if (!ms || *ms < at_least) return std::nullopt;
  return std::chrono::milliseconds(*ms);
}

// The folder that holds machine-wide program data: $ProgramData, or
// /var/lib when the variable is unset or not valid text.
std::filesystem::path program_data_root();

// This machine's name as the environment gives it ($COMPUTERNAME).
std::optional<std::string> computer_name();

// This machine's host name as the system knows it; none when it cannot be
// read or is not valid UTF-8.
std::optional<std::string> host_name();

// The running executable's path and folder; none when unknown.
std::optional<std::filesystem::path> executable_path();
std::optional<std::filesystem::path> executable_dir();
// The folder of the sibling programs: the executable's, "." when unknown.
std::filesystem::path executable_dir_or_current();

// Test seam: pretend the running executable is `path` (empty restores).
void set_executable_path_for_tests(std::optional<std::filesystem::path> path);

// The temporary folder ($TMPDIR, else /tmp).
std::filesystem::path temp_dir();

}  // namespace lumivista::platform
