/*
 * Settles the address from arguments or settings, checks it, and only then opens the window, whose
 * result becomes the exit status. A missing or non-HTTP address ends the run with 1 before GTK is
 * touched.
 */
#include "webview/webview_main.hpp"

#include "common/log.hpp"
#include "config/display_settings.hpp"
#include "webview/webview_args.hpp"
#include "webview/webview_window.hpp"

namespace lumivista::webview {

int webview_main(const std::vector<std::string>& args) {
  log::set_filter("lumivista=debug,info");
  WebViewArgs parsed = parse_webview_args(args);
  // The settings are loaded only when the optional is unset; an empty address from the arguments
  // does not fall back to them.
  std::string address = parsed.address ? *parsed.address : DisplaySettings::load().webview_url;
  switch (check_address(address)) {
    case AddressCheck::Missing:
      log::error(kWebViewLog, "URL이 설정되지 않았습니다. --url 옵션 또는 webview_url 설정 필요");
      return 1;
    case AddressCheck::NotHttp:
      log::error(kWebViewLog, "URL이 http/https 가 아닙니다: {}", address_for_log(address));
      return 1;
    case AddressCheck::Ok:
      break;
  }
  log::info(kWebViewLog, "LumiVista WebView 시작: {}", address_for_log(address));
  return run_webview_window(address, parsed.windowed);
}

}  // namespace lumivista::webview
