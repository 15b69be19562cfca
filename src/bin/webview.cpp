// lumivista-webview: the full-screen web page of display mode WebView.
#include <string>
#include <vector>

#include "webview/webview_main.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return lumivista::webview::webview_main(args);
}
