/*
 * Both operations pass the platform's error through registry_error_code_text, so the operator's
 * message ends in the numeric code. On success the open key goes to the caller, who hands it to
 * set_reg_sz for each value to write.
 */
#include "launcher/winlogon_values.hpp"

#include <fmt/format.h>

namespace lumivista::launcher {

std::string registry_error_code_text(unsigned long code) { return fmt::format("WIN32_ERROR({})", code); }

Result<platform::WinlogonKey> open_winlogon_key(const std::filesystem::path& store) {
  auto key = platform::WinlogonKey::open_for_write(store);
  if (!key) {
    return fail("레지스트리 키 열기 실패 (관리자 권한 필요): {}",
                registry_error_code_text(platform::registry_error_code(key.error())));
  }
  return key;
}

Status set_reg_sz(platform::WinlogonKey& key, std::string_view name, std::string_view value) {
  if (auto st = key.set_string(name, value); !st) {
    return fail("레지스트리 값 설정 실패 ({}): {}", name, registry_error_code_text(platform::registry_error_code(st.error())));
  }
  return ok();
}

}  // namespace lumivista::launcher
