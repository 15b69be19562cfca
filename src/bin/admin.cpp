// lumivista-admin.exe: the administration service. Apart from --help it
// reads no command line.
#include "admin/admin_main.hpp"
#include "common/help.hpp"
#include "common/program_end.hpp"

namespace {

// Answers a help request with this text, and otherwise runs admin_main and passes its result to
// end_program. The help check comes first, so asking for help never enters the service.
constexpr const char* kUsage = R"(Usage: lumivista-admin.exe
The administration service: the web administration without a screen (on the
port of [admin] in config.toml, 18099 when unset), device setup or the
heartbeat with the central server, and the printer service and the fetcher,
started again whenever they end. Reads config.toml from the working folder
and keeps its data in $ProgramData/LumiVista (/var/lib/LumiVista when
ProgramData is unset). It has no options; other arguments are ignored.
  -h, --help  print this help and exit)";

}  // namespace

int main(int argc, char** argv) {
  // The arguments go no further than this check, which is why admin_main cannot react to any
  // others.
  if (lumivista::help::asks_for_help(argc, argv)) return lumivista::help::print_usage(kUsage);
  lumivista::end_program(lumivista::admin::admin_main());
}
