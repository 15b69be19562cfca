// The test print of one printer profile: the test pattern, drawn as wide as
// the profile prints, handed straight to a driver built for the profile (not
// through the print queue), one copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "printer/factory.hpp"
#include "printer/profile.hpp"

namespace lumivista::web_admin {

// Widths above this are refused: the pattern takes width x 200 x 3 bytes.
inline constexpr uint32_t kMaxTestPrintWidth = 4096;

// The pairs of connection kind and model that can be test-printed are the
// test-print column of the driver table (test_print_driver); the handler
// answers any other pair with this text.
inline constexpr std::string_view kTestPrintSupportText =
    "테스트 인쇄 지원: Serial / WinSpooler(DX423, ZD230) / WinSystem(Windows 일반, DS620)";

// Prints the pattern on the profile's printer; the driver's summary text, or
// the failure text the reply shows.
Result<std::string> run_test_print(PrinterProfile profile);

}  // namespace lumivista::web_admin
