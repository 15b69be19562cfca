// The web view's window: GTK 3 with a WebKitGTK view as its whole content.
#pragma once

#include <string>

namespace lumivista::webview {

// Full screen without decorations on the monitor, or a decorated, resizable
// 600 x 1000 window with the developer tools. A script at the start of every
// main-frame document stops the page's context menu.
inline constexpr const char* kNoContextMenuScript =
    "document.addEventListener('contextmenu',function(e){e.preventDefault()});";

// Builds the window and the web view, loads the address and runs GTK's loop
// on the calling thread. A main-frame load that fails on the network is
// tried again on the reload schedule. 0 when the window was asked to close; 1 when it
// could not be built or the page's web process ended, so that the program
// that started this one starts it again.
int run_webview_window(const std::string& address, bool windowed);

}  // namespace lumivista::webview
