// Restart and shutdown requests: the `shutdown` argument list, the command
// that carries a request out, and a request started through the recorder.
#include <gtest/gtest.h>

#include "fakes/power_recorder.hpp"
#include "platform/power.hpp"

namespace lumivista::platform {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

TEST(Power, TheCommandIsTheOverrideWithShutdownArgumentsOrSystemctl) {
  PowerRequest restart{PowerAction::Restart, 3s, "LumiVista 재부팅"};
  PowerRequest off{PowerAction::PowerOff, 0s, "bye"};
  // The delay is passed as whole seconds in text, 3s as "3", and the message stays one argument in
  // spite of its space.
  EXPECT_EQ(shutdown_arguments(restart), (Args{"/r", "/t", "3", "/c", "LumiVista 재부팅"}));
  EXPECT_EQ(shutdown_arguments(off), (Args{"/s", "/t", "0", "/c", "bye"}));

  auto over = power_command(restart, std::string("/opt/rec"));
  EXPECT_EQ(over.program, "/opt/rec");
  EXPECT_EQ(over.args, shutdown_arguments(restart));

  // An override that is unset and one that is empty count the same: both lead to systemctl, whose
  // single argument carries neither the delay nor the message.
  for (const auto& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto sys = power_command(restart, none);
    EXPECT_EQ(sys.program, "systemctl");
    EXPECT_EQ(sys.args, Args{"reboot"});
    EXPECT_EQ(power_command(off, none).args, Args{"poweroff"});
  }
}

TEST(Power, ARequestStartsTheRecorderWithoutWaitingForIt) {
  // The recorder has to exist before the request is made: with no override in place the command is
  // systemctl poweroff, run for real.
  lumivista::test::PowerRecorder recorder;
  ASSERT_TRUE(request_power_action(PowerRequest{PowerAction::PowerOff, 3s, "LumiVista 종료"}).has_value());
  // The request returns before the started program has done its work, so the call has to be waited
  // for.
  auto call = recorder.wait_for_call();
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(*call, (Args{"/s", "/t", "3", "/c", "LumiVista 종료"}));
}

TEST(Power, AMissingOverrideProgramIsReported) {
  lumivista::test::TempDir dir;
  // The path lies in a fresh, empty folder, so nothing can be there. A failed override must be
  // reported and must not fall back to systemctl, which would act on the machine running the
  // tests.
  lumivista::test::ScopedEnv env(kPowerCommandVariable, (dir.path() / "absent").c_str());
  EXPECT_FALSE(request_power_action(PowerRequest{}).has_value());
}

}  // namespace
}  // namespace lumivista::platform
