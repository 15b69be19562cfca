/*
 * Reads the environment, the host name and the executable's link, turning missing or unusable
 * values into none or a fixed fallback. Variables are read through env_text, so text that is not
 * valid UTF-8 counts as unset. The executable functions build on executable_path, where a test
 * override, guarded by exe_mutex, wins over the system's answer.
 */
#include "platform/env.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "common/text.hpp"

namespace lumivista::platform {

namespace {
std::mutex exe_mutex;
std::optional<std::filesystem::path> exe_override;
}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<long long> env_integer(const char* name) {
  auto text = env_text(name);
  if (!text) return std::nullopt;
  long long n = 0;
  // The end check refuses trailing text: "12ms" stops after 12 and gives none. A number too large
  // for long long sets ec and gives none too.
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

std::filesystem::path program_data_root() {
  if (auto v = env_text("ProgramData")) return std::filesystem::path(*v);
  return "/var/lib";
}

std::optional<std::string> computer_name() { return env_text("COMPUTERNAME"); }

std::optional<std::string> host_name() {
  // POSIX allows a name cut at the buffer's end without a terminator.
  char name[256] = {};
  // The last byte is not offered to the call, so it stays zero and ends even a cut name.
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  std::string s(name);
  if (s.empty() || !text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<std::filesystem::path> executable_path() {
  {
    std::lock_guard l(exe_mutex);
    if (exe_override) return exe_override;
  }
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // After the updater replaces a running file the link reads "... (deleted)".
  std::string s = p.string();
  constexpr std::string_view deleted = " (deleted)";
  // "/opt/run (deleted)" becomes "/opt/run", so the folder and its sibling programs are still
  // found.
  if (s.ends_with(deleted)) s.resize(s.size() - deleted.size());
  return std::filesystem::path(s);
}

std::optional<std::filesystem::path> executable_dir() {
  auto p = executable_path();
  if (!p || !p->has_parent_path()) return std::nullopt;
  return p->parent_path();
}

std::filesystem::path executable_dir_or_current() {
  auto dir = executable_dir();
  return dir && !dir->empty() ? *dir : std::filesystem::path(".");
}

void set_executable_path_for_tests(std::optional<std::filesystem::path> path) {
  std::lock_guard l(exe_mutex);
  exe_override = std::move(path);
}

std::filesystem::path temp_dir() {
  // An empty TMPDIR counts as unset, unlike an empty ProgramData, which gives an empty path.
  if (auto v = env_text("TMPDIR"); v && !v->empty()) return *v;
  return "/tmp";
}

}  // namespace lumivista::platform
