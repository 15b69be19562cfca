// lumivista-webview: the full-screen web page of display mode WebView.
#include <string>
#include <vector>

#include "common/help.hpp"
#include "common/program_end.hpp"
#include "webview/webview_main.hpp"

namespace {

// Prints this text on a help request, and otherwise passes the whole command line, program name
// included, to webview_main and ends with its result.
constexpr const char* kUsage = R"(Usage: lumivista-webview.exe [--url <address>] [--windowed]
Shows one http or https page in a borderless full-screen window.
  --url <address>  the page (else webview_url of display_settings.json in
                   $ProgramData/LumiVista)
  --windowed       a 600x1000 window with developer tools
  -h, --help       print this help and exit
Other arguments are ignored.)";

}  // namespace

int main(int argc, char** argv) {
  // Names --url as an option followed by a value, so that the check can tell the address from an
  // option.
  if (lumivista::help::asks_for_help(argc, argv, {"--url"})) return lumivista::help::print_usage(kUsage);
  std::vector<std::string> args(argv, argv + argc);
  lumivista::end_program(lumivista::webview::webview_main(args));
}
