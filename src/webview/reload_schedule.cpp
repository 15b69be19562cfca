/*
 * Reads each wait from a fixed table, indexed by the number of failures in a row.
 */
#include "webview/reload_schedule.hpp"

#include <algorithm>
#include <array>

namespace lumivista::webview {

std::chrono::seconds ReloadSchedule::after_failure() {
  static constexpr std::array<std::chrono::seconds, 4> kWaits{std::chrono::seconds(5), std::chrono::seconds(10),
                                                              std::chrono::seconds(20), std::chrono::seconds(30)};
  // The index is the count before the increment: failure 1 reads entry 0, failures 4, 5 and later
  // read entry 3.
  return kWaits[std::min(failures_++, kWaits.size() - 1)];
}

}  // namespace lumivista::webview
