// lumivista-display: the kiosk's full-screen display program.
#include <string>
#include <vector>

#include "display/display_main.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return lumivista::display::display_main(args);
}
