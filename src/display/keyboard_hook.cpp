#include "display/keyboard_hook.hpp"

#include <array>
#include <atomic>
#include <vector>

#include "common/log.hpp"
#include "platform/keyboard.hpp"

namespace lumivista::display {

namespace {

using platform::Key;

constexpr std::string_view kLog = "lumivista::gui::keyboard_hook";

// The grab of the hook thread, once it is installed; the Control key is read
// through it.
std::atomic<platform::KeyGrab*> g_hook_grab{nullptr};

struct KeyMapping {
  Key key;
  uint32_t vk_code;
};

// The keys the lock-down decides on that depend on modifiers.
constexpr std::array<KeyMapping, 3> kModifiedKeys{{
    {Key::Tab, kVkTab},
    {Key::Escape, kVkEscape},
    {Key::F4, kVkF4},
}};

// Every key and modifier combination that should_swallow_key swallows. Lock
// and Num Lock are among the modifiers, so a grab holds whatever the lock
// keys' state.
std::vector<platform::KeyCombination> swallowed_combinations() {
  std::vector<platform::KeyCombination> out;
  for (Key key : {Key::LeftSuper, Key::RightSuper}) out.push_back({key, 0, true});
  for (const auto& key : kModifiedKeys) {
    for (unsigned mask = 0; mask <= platform::kAllModifiers; ++mask) {
      KeyEvent event{key.vk_code, (mask & platform::kAltModifier) ? kAltDownFlag : 0u};
      if (should_swallow_key(0, event, (mask & platform::kControlModifier) != 0)) out.push_back({key.key, mask});
    }
  }
  return out;
}

}  // namespace

bool control_key_down() {
  platform::KeyGrab* grab = g_hook_grab.load();
  return grab && grab->any_held({Key::LeftControl, Key::RightControl});
}

long keyboard_hook_proc(int code, KeyEvent event) {
  if (code < 0) return 0;
  bool control = event.vk_code == kVkEscape && !(event.flags & kAltDownFlag) && control_key_down();
  return should_swallow_key(code, event, control) ? 1 : 0;
}

void run_keyboard_hook() {
  auto grab = platform::KeyGrab::install(swallowed_combinations());
  if (!grab) {
    log::error(kLog, "키보드 후킹 설치 실패: {}", grab.error().to_string());
    return;
  }
  g_hook_grab = grab->get();
  log::info(kLog, "키보드 후킹 설치 완료 (Alt+Tab, Win, Alt+F4 차단)");

  // Nothing ends the serving, so the grabs last for the life of the process.
  (*grab)->serve();
  g_hook_grab = nullptr;
  grab->reset();
  log::info(kLog, "키보드 후킹 해제");
}

void hide_taskbar() {}

}  // namespace lumivista::display
