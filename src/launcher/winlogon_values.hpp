// The launcher's two operations on the Winlogon values, with the error texts
// the operator sees.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/winlogon.hpp"

namespace lumivista::launcher {

// "WIN32_ERROR(5)"
std::string registry_error_code_text(unsigned long code);

// The key opened for writing, or the error "레지스트리 키 열기 실패 (관리자
// 권한 필요): WIN32_ERROR(<code>)".
Result<platform::WinlogonKey> open_winlogon_key(const std::filesystem::path& store = platform::winlogon_store_path());

// Writes one string value, or fails with "레지스트리 값 설정 실패 (<name>):
// WIN32_ERROR(<code>)".
Status set_reg_sz(platform::WinlogonKey& key, std::string_view name, std::string_view value);

}  // namespace lumivista::launcher
