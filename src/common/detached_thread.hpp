// A thread that runs for the life of the program, never joined. A program
// that cannot start one of its threads cannot do its job: it ends at once.
#pragma once

#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "common/program_end.hpp"

namespace lumivista {

template <class F>
void spawn_thread(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    end_program(101);
  }
}

}  // namespace lumivista
