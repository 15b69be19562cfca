/*
 * Takes the in-process mutex first and the lock file second, and returns both in one struct whose
 * lifetime is the caller's hold.
 */
#include "config/settings_lock.hpp"

#include <system_error>

#include "common/log.hpp"

namespace lumivista {

SettingsLock lock_settings_file(std::mutex& mutex, const std::filesystem::path& file) {
  SettingsLock lock{std::unique_lock<std::mutex>(mutex), {}, std::nullopt};
  std::error_code ec;
  // A failure here is ignored: the lock attempt below reports it.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  auto held = platform::lock_file_exclusive(platform::lock_path_for(file));
  if (!held) {
    log::warn("lumivista::config", "설정 파일 잠금 실패: {}", held.error().to_string());
    if (failed_for_the_moment(held.error())) lock.moment_failure = held.error();
    return lock;
  }
  lock.between_programs = std::move(*held);
  return lock;
}

}  // namespace lumivista
