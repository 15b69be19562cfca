// Reads that failed for the moment (the system lacked descriptors or
// memory): such a failure tells nothing of the file, so its reader neither
// takes the defaults nor answers as if the file were missing, and says so.
// A warning is said when the failure begins (again when its text changes)
// and its end once, when the file is read again, however often the file is
// read meanwhile: the kiosk screen reads its settings on every frame.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"

namespace lumivista::moment_reads {

// `file` could not be read for the moment: said once while it lasts.
void failed(std::string_view target, const std::filesystem::path& file, const Error& error);
// `file` was read: the end of a failure said before is said, once.
void read(std::string_view target, const std::filesystem::path& file);

// The failure a reader gives for such a read of `file`: the same system
// error (failed_for_the_moment still tells it), its text "<file name> 읽기
// 실패: <the system's message> (os error <n>)", the line a job or an answer
// gives.
Error failure(const std::filesystem::path& file, const Error& error);

// `read()` made up to `attempts` times in all, `pause` apart, while it fails
// for the moment: the descriptors or the memory may be back by then. Ends
// early, with the last failure, once `stopping` (when given) says so after
// a pause.
template <typename Read>
auto patiently(const Read& read, size_t attempts, std::chrono::milliseconds pause, Sleeper& sleeper,
               const std::function<bool()>& stopping = {}) {
  auto got = read();
  for (size_t tried = 1; !got && failed_for_the_moment(got.error()) && tried < attempts; ++tried) {
    sleeper.sleep_for(pause);
    if (stopping && stopping()) break;
    got = read();
  }
  return got;
}

// A start (a program's, or a heartbeat's) keeps what it reads for its life,
// and has no request to answer 503 to: a read there that fails for the
// moment is made again, this many times in all, this far apart, before the
// start takes the defaults or gives up.
inline constexpr size_t kStartAttempts = 4;
inline constexpr std::chrono::milliseconds kStartPause{1000};

// `read()` as a start makes it (see above); the last failure when it never
// passed.
template <typename Read>
auto at_start(const Read& read, Sleeper& sleeper) {
  return patiently(read, kStartAttempts, kStartPause, sleeper);
}

}  // namespace lumivista::moment_reads
