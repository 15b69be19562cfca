// Tests that end programs by image name for the whole user (the launcher's
// pause, the display program's end, the web view's replacement) run only in a
// PID namespace of their own, where such programs can only be the test's:
// ctest starts every test through lumivista-own-pids (tests/tools/own_pids.cpp).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace lumivista::test {

// Empty when this process runs in a PID namespace of its own; else why not.
std::string why_not_own_pids();

}  // namespace lumivista::test

#define LUMIVISTA_SKIP_UNLESS_OWN_PIDS()                                                        \
  if (std::string lumivista_why_not = ::lumivista::test::why_not_own_pids();                   \
      !lumivista_why_not.empty())                                                               \
  GTEST_SKIP() << "ends programs by image name, so it runs only in a PID namespace of its own: " \
               << lumivista_why_not
