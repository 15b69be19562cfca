/*
 * Keeps one table of failing files, keyed by path text, so the warning from failed and the
 * all-clear from read pair up only when both are given the same spelling of the path.
 */
#include "common/moment_reads.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace lumivista::moment_reads {

namespace {

// Kept to the process's very end: the kiosk's threads still read then.
log::LastingStates& states() {
  static auto* lasting = new log::LastingStates();
  return *lasting;
}

}  // namespace

void failed(std::string_view target, const std::filesystem::path& file, const Error& error) {
  std::string text = os_error_text(error);
  if (states().holds(file.string(), text)) log::warn(target, "파일을 잠시 읽을 수 없음: {} — {}", file.string(), text);
}

void read(std::string_view target, const std::filesystem::path& file) {
  if (states().over(file.string())) log::info(target, "파일을 다시 읽을 수 있음: {}", file.string());
}

// Carries the system error number over, so callers can still test it.
Error failure(const std::filesystem::path& file, const Error& error) {
  return Error::from_errno(error.sys_errno(), fmt::format("{} 읽기 실패: {}", file.filename().string(), os_error_text(error)));
}

}  // namespace lumivista::moment_reads
