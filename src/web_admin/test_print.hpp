// The test print of one printer profile: the test pattern, drawn as wide as
// the profile prints, handed straight to a driver built for the profile (not
// through the print queue), one copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "printer/profile.hpp"

namespace lumivista::web_admin {

// Widths above this are refused: the pattern takes width x 200 x 3 bytes.
inline constexpr uint32_t kMaxTestPrintWidth = 4096;

inline constexpr std::string_view kTestPrintSupportText =
    "테스트 인쇄 지원: Serial / WinSpooler(DX423, ZD230) / WinSystem(Windows 일반, DS620)";

// The drivers a test print can use, by (connection kind, model).
enum class TestPrintDriver : uint8_t {
  Serial,      // serial, any model: ESC/POS, the image itself
  WinSpooler,  // win_spooler + bixolon_slp_dx423: SLCS, the image itself
  WinGdi,      // win_spooler + zebra_zd230: PNG bytes
  WinSystem,   // win_system + windows_generic: JPEG bytes
  WinDs620,    // win_system + dnp_ds620: JPEG bytes
};

// None for a pair that cannot be test-printed.
std::optional<TestPrintDriver> test_print_driver(const PrinterProfile& profile);

// Prints the pattern on the profile's printer; the driver's summary text, or
// the failure text the reply shows.
Result<std::string> run_test_print(PrinterProfile profile);

}  // namespace lumivista::web_admin
