/*
 * Turns the argument list into start-up values and classifies an address by the text before its
 * first colon.
 */
#include "webview/webview_args.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace lumivista::webview {

WebViewArgs parse_webview_args(const std::vector<std::string>& args) {
  WebViewArgs out;
  out.windowed = std::find(args.begin(), args.end(), "--windowed") != args.end();
  auto url = std::find(args.begin(), args.end(), "--url");
  if (url != args.end() && std::next(url) != args.end()) {
    const std::string& next = *std::next(url);
    // An empty string, unlike an unset optional, keeps the settings from being used, and
    // check_address then reports Missing.
    out.address = next == "--windowed" ? std::string() : next;
  }
  return out;
}

AddressCheck check_address(std::string_view address) {
  // Trimming serves this test alone; a blank before "http" stays in the scheme and gives NotHttp.
  if (text::trim(address).empty()) return AddressCheck::Missing;
  auto colon = address.find(':');
  if (colon == std::string_view::npos) return AddressCheck::NotHttp;
  std::string scheme = text::ascii_lower(address.substr(0, colon));
  return scheme == "http" || scheme == "https" ? AddressCheck::Ok : AddressCheck::NotHttp;
}

// Without a '?' find gives npos, so the whole address is returned; the result is a view into the
// caller's string.
std::string_view address_for_log(std::string_view address) { return address.substr(0, address.find('?')); }

}  // namespace lumivista::webview
