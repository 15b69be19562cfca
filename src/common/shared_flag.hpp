// A boolean behind a mutex, shared through reference-counted handles. The
// reload flag (set by the album synchronisation and the web administration,
// read and cleared by the kiosk screen) and the kiosk's sync-running flag are
// both of this kind.
#pragma once

#include <memory>
#include <mutex>

namespace lumivista {

class SharedFlag {
 public:
  explicit SharedFlag(bool value = false) : value_(value) {}
  SharedFlag(const SharedFlag&) = delete;
  SharedFlag& operator=(const SharedFlag&) = delete;

  bool get() const {
    std::lock_guard l(m_);
    return value_;
  }
  void set(bool value) {
    std::lock_guard l(m_);
    value_ = value;
  }
  // Reads and clears in one locked step, so a set made between a separate
  // read and clear cannot be lost.
  bool take() {
    std::lock_guard l(m_);
    bool was = value_;
    value_ = false;
    return was;
  }

 private:
  mutable std::mutex m_;
  bool value_;
};

using SharedFlagPtr = std::shared_ptr<SharedFlag>;
// The display program creates one of these (false) and hands a copy of the
// handle to the web administration and to the kiosk window.
using ReloadFlag = SharedFlagPtr;

inline SharedFlagPtr make_shared_flag(bool value = false) { return std::make_shared<SharedFlag>(value); }

}  // namespace lumivista
