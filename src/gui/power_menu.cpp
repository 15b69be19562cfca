/*
 * Turns the chosen power button into one platform request, with the action and comment set by the
 * switch and the delay shared by all three. The Explorer choice also rewrites Winlogon's Shell
 * value before the request, because Windows reads that value at logon and the restart is what
 * brings it into effect.
 */
#include "gui/power_menu.hpp"

#include "common/log.hpp"
#include "platform/power.hpp"

namespace lumivista::gui {

namespace {

using namespace std::chrono_literals;

void restore_explorer_shell(const std::filesystem::path& store) {
  // Without write access the function returns with the Shell value untouched.
  auto key = platform::WinlogonKey::open_for_write(store);
  if (!key) {
    log::error(kPowerMenuLog, "레지스트리 열기 실패 (관리자 권한 필요)");
    return;
  }
  // A failed write is not a restored shell.
  if (auto s = key->set_string("Shell", "explorer.exe"); !s) {
    log::error(kPowerMenuLog, "Shell → explorer.exe 복원 실패: {}", s.error().full());
    return;
  }
  log::info(kPowerMenuLog, "Shell → explorer.exe 복원 완료");
}

}  // namespace

void run_power_button(PowerButton button, const std::filesystem::path& winlogon_store) {
  platform::PowerRequest request;
  request.delay = 3s;
  switch (button) {
    case PowerButton::Reboot:
      log::info(kPowerMenuLog, "사용자 재부팅 요청");
      request.action = platform::PowerAction::Restart;
      request.comment = "LumiVista 재부팅";
      break;
    case PowerButton::Shutdown:
      log::info(kPowerMenuLog, "사용자 시스템 종료 요청");
      request.action = platform::PowerAction::PowerOff;
      request.comment = "LumiVista 종료";
      break;
    case PowerButton::ExplorerReboot:
      log::info(kPowerMenuLog, "사용자 Explorer 복원 요청");
      // The helper returns nothing: both of its failure paths end in a log entry and lead back
      // here.
      restore_explorer_shell(winlogon_store);
      request.action = platform::PowerAction::Restart;
      request.comment = "Explorer 복원 재부팅";
      break;
  }
  (void)platform::request_power_action(request);
}

}  // namespace lumivista::gui
