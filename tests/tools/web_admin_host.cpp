// The web administration on its own, for the browser tests: serves the same
// start sequence as the programs on 127.0.0.1 (the data folder from
// ProgramData, as always).
//   lumivista-webadmin-host [port]
// Prints "listening <port>" once it listens and serves until its standard
// input closes. Its system actions end nothing: a pause ends a display
// program of a name no program has, and the program restart starts
// /bin/true in place of the restart helper.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "common/help.hpp"
#include "common/log.hpp"
#include "web_admin/server.hpp"
#include "web_admin/system_actions.hpp"

int main(int argc, char** argv) {
  using namespace lumivista;
  if (help::asks_for_help(argc, argv)) {
    return help::print_usage(
        "Usage: lumivista-webadmin-host.exe [port]\n"
        "The web administration alone on 127.0.0.1 (a free port when none is given), on the\n"
        "data folder $ProgramData/LumiVista; prints \"listening <port>\" and serves until its\n"
        "standard input closes. Its pause and program restart end no program; a printer\n"
        "change restarts this user's lumivista-printer.exe, as the display program does.\n"
        "  -h, --help  print this help and exit");
  }
  log::init_from_env("lumivista=info");
  uint16_t port = argc > 1 ? static_cast<uint16_t>(std::atoi(argv[1])) : 0;

  auto handle = std::make_shared<web_admin::ServerHandle>();
  web_admin::ServeOptions options;
  options.host = "127.0.0.1";
  options.handle = handle;
  auto actions = std::make_shared<web_admin::SystemActions>();
  actions->display_image = "lv-no-such-display.exe";
  actions->printer_image = "lv-no-such-printer.exe";
  actions->restarter = "/bin/true";
  actions->exit_program = [](int) {};
  options.system = actions;
  std::thread server([&] {
    web_admin::serve_web_admin(make_shared_flag(false), std::make_shared<web_admin::WatchedProcessList>(), port,
                               options);
  });
  if (!handle->wait_until_listening(std::chrono::seconds(30))) {
    server.join();
    return 1;
  }
  std::printf("listening %d\n", handle->port());
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  handle->stop();
  server.join();
  return 0;
}
