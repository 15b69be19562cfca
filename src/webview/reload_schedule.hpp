// When the web view loads its page again after a failed main-frame load: 5 s
// after the first failure, then after 10, 20 and 30 s, then every 30 s until
// a load succeeds. A kiosk whose page server came up late, or went away for
// a while, thus shows the page again by itself; while a page is shown no
// timer runs.
#pragma once

#include <chrono>
#include <cstddef>

namespace lumivista::webview {

class ReloadSchedule {
 public:
  // The wait before the next attempt, after one more failed load.
  std::chrono::seconds after_failure();
  // A load succeeded: the next failure starts the schedule from the start.
  void after_success() { failures_ = 0; }
  size_t failures() const { return failures_; }

 private:
  size_t failures_ = 0;
};

}  // namespace lumivista::webview
