// Key grabs and the key-state query against a private Xvfb. The X work runs
// in a child copy of this test program (the disabled test below) started on
// a server of its own, so this process never needs a display of its own.
// (xvfb-run -a can hand one display number to two tests started together.)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/keyboard.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace lumivista::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr KeyCombination kCombinations[] = {
    {Key::Tab, kAltModifier},
    {Key::Escape, kControlModifier | kNumLockModifier},
    {Key::LeftSuper, 0, true},
};

Status xdotool(const char* action, const char* key) {
  Command cmd("xdotool");
  cmd.arg(action).arg(key);
  auto out = run(cmd, 10s);
  if (!out) return fail(out.error());
  if (!out->status.success()) return fail("xdotool {} {}: {}", action, key, out->stderr_bytes);
  return ok();
}

TEST(KeyGrabChild, DISABLED_Run) {
  if (!std::getenv("LV_KEYGRAB_CHILD")) GTEST_SKIP() << "run by KeyGrab.UnderXvfb";
  auto first = KeyGrab::install(kCombinations);
  ASSERT_TRUE(first) << first.error().full();

  // Another client cannot take what the first holds, and keeps nothing.
  auto second = KeyGrab::install(kCombinations);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "key grab refused by the X server (BadAccess)");

  EXPECT_FALSE((*first)->any_held({Key::LeftControl, Key::RightControl}));
  ASSERT_TRUE(xdotool("keydown", "Control_L"));
  EXPECT_TRUE((*first)->any_held({Key::LeftControl, Key::RightControl}));
  EXPECT_FALSE((*first)->any_held({Key::Tab}));
  ASSERT_TRUE(xdotool("keyup", "Control_L"));
  EXPECT_FALSE((*first)->any_held({Key::LeftControl}));

  // Dropping the grab gives the combinations back.
  first->reset();
  auto again = KeyGrab::install(kCombinations);
  EXPECT_TRUE(again) << again.error().full();
}

TEST(KeyGrab, UnderXvfb) {
  if (!test::have_programs({"Xvfb", "xdotool"})) GTEST_SKIP() << "Xvfb and xdotool are needed";
  test::TempDir folder;
  test::Xvfb server(folder.path(), "640x480x24");
  ASSERT_TRUE(server.running());
  Command cmd(fs::read_symlink("/proc/self/exe").string());
  cmd.arg("--gtest_also_run_disabled_tests").arg("--gtest_filter=KeyGrabChild.DISABLED_Run");
  cmd.set_env("LV_KEYGRAB_CHILD", "1");
  cmd.set_env("DISPLAY", server.display());
  auto out = run(cmd, 60s);
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_TRUE(out->status.success()) << out->status.code_text() << "\n" << out->stdout_bytes << out->stderr_bytes;
  EXPECT_NE(out->stdout_bytes.find("[  PASSED  ] 1 test"), std::string::npos) << out->stdout_bytes;
}

TEST(KeyGrab, WithoutDisplayNothingIsGrabbed) {
  test::ScopedEnv no_display("DISPLAY", nullptr);
  auto grab = KeyGrab::install(kCombinations);
  ASSERT_FALSE(grab);
  EXPECT_EQ(grab.error().to_string(), "cannot open X display \"\"");
}

}  // namespace
}  // namespace lumivista::platform
