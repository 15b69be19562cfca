// lumivista-webview: one web page in its own window while the kiosk's
// display mode is WebView.
#pragma once

#include <string>
#include <vector>

namespace lumivista::webview {

// `args` starts with the program's own path. The exit status: 0 when the
// window was closed, 1 without a usable address or when the web view failed.
int webview_main(const std::vector<std::string>& args);

}  // namespace lumivista::webview
