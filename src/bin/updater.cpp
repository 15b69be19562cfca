// lumivista-updater: brings the program files beside it up to date.
#include <iostream>
#include <string>
#include <vector>

#include "common/program_end.hpp"
#include "updater/updater_main.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  lumivista::end_program(lumivista::updater::updater_main(args, std::cout));
}
