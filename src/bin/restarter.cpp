// lumivista-restarter.exe: the program restart's helper (restarter/restarter.hpp).
#include <string>
#include <vector>

#include "restarter/restarter.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return lumivista::restarter::restarter_main(args);
}
