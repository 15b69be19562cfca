#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "config/display_settings.hpp"
#include "config/operator_pin.hpp"
#include "web_admin/auth.hpp"
#include "web_admin/handlers.hpp"
#include "web_admin/request_readers.hpp"

namespace lumivista::web_admin {

namespace {

Reply refused(std::string_view error) { return Reply::json(200, {{"ok", false}, {"error", error}}); }

}  // namespace

Reply login_with_pin(const Request& req, const WebAdminState& state) {
  // Only a text "pin" of an object counts; anything else is the empty PIN.
  std::string pin = req.json ? json_string(*req.json, "pin").value_or("") : "";
  // A locked login compares nothing, so guessing cannot go on; the place
  // taken counts against the limit until the comparison's outcome does.
  auto attempt = state.login_guard->begin(req.remote_addr);
  if (!attempt) return refused("잠시 후 다시 시도하세요");

  // Settings that could not be read for the moment hold no PIN to compare:
  // neither "not set" nor a wrong guess.
  const auto settings = DisplaySettings::try_load();
  if (!settings) return Reply::empty(503);
  switch (compare_operator_pin(pin, settings->pin_hash)) {
    case PinCheck::NotSet:
      return refused("PIN 미설정");
    case PinCheck::Accepted: {
      auto token = state.tokens->issue();
      if (!token) {
        log::warn(kWebAdminLog, "로그인 토큰 생성 실패: {}", token.error().to_string());
        return refused(token.error().to_string());
      }
      attempt->succeeded();
      log::info(kWebAdminLog, "웹 관리자 PIN 인증 성공");
      return Reply::json(200, {{"ok", true}, {"token", *token}});
    }
    case PinCheck::Wrong:
    case PinCheck::Locked:
      break;
  }
  attempt->failed();
  log::warn(kWebAdminLog, "웹 관리자 PIN 인증 실패");
  return refused("잘못된 PIN");
}

}  // namespace lumivista::web_admin
