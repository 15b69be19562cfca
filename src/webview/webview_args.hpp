// The web view's start-up values: the address from "--url" or the operator
// settings, windowed mode from "--windowed", and the check that the address
// is one the web view may load.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivista::webview {

inline constexpr std::string_view kWebViewLog = "lumivista_webview";

struct WebViewArgs {
  // From the argument after the first "--url"; none when no argument
  // follows one, so the settings give it.
  std::optional<std::string> address;
  bool windowed = false;
};

// `args` starts with the program's own path. The option in the place of an
// address ("--url --windowed") gives an empty address, as the operator
// plainly gave none.
WebViewArgs parse_webview_args(const std::vector<std::string>& args);

enum class AddressCheck { Ok, Missing, NotHttp };

// Missing when empty or only blanks; NotHttp for any scheme but http and
// https (the page would otherwise be a local file or a script).
AddressCheck check_address(std::string_view address);

// The address as logged: without its query, which may carry a token.
std::string_view address_for_log(std::string_view address);

}  // namespace lumivista::webview
