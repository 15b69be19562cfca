// lumivista-launcher: the kiosk's shell and display watchdog, and the
// operator's tool to install it, remove it, pause and resume it.
#include <iostream>
#include <string>
#include <vector>

#include "common/program_end.hpp"
#include "launcher/launcher_main.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  lumivista::end_program(lumivista::launcher::launcher_main(args, std::cin, std::cout, std::cerr));
}
