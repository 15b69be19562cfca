/*
 * Flushes the log, the C++ streams and then C stdio, since _Exit need not flush them.
 */
#include "common/program_end.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/log.hpp"

namespace lumivista {

void end_program(int code) noexcept {
  log::flush();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace lumivista
