// A program ended at moments spread over its first second, one round per
// moment, a few rounds at once: how each round ended. Its threads are still
// starting and reading files then, which is when an end that pulls the
// program's static objects away under them crashes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace lumivista::test {

struct EndPlan {
  int rounds = 10;
  // Rounds running at the same moment (each starts on a data folder and
  // ports of its own).
  int at_once = 5;
  // Round i is asked to end i * over / rounds after its start.
  std::chrono::milliseconds over{1000};
  // How long each round may take to end once asked.
  std::chrono::milliseconds deadline{20000};
  std::function<std::unique_ptr<ChildProcess>(int round)> start;
  // Asks the program to end (it may first wait until the program can be
  // asked); SIGTERM when none is given.
  std::function<void(ChildProcess&, int round)> end;
};

struct EndedRound {
  int round = 0;
  std::chrono::milliseconds asked{0};  // after the start
  std::optional<int> code;             // as ChildProcess::wait gives it; none while it runs
  std::string output;
};

std::vector<EndedRound> end_over_first_second(const EndPlan& plan);

// "exit code 0", "signal 11 (SIGSEGV)", "still running".
std::string end_text(std::optional<int> code);

// The rounds that did not end with one of `expected` codes, each with its
// moment and output; empty when every round did.
std::string unexpected_ends(const std::vector<EndedRound>& ended, const std::set<int>& expected);

// The code ChildProcess::wait gives for an end by `signal`.
constexpr int by_signal(int signal) { return 128 + signal; }

}  // namespace lumivista::test
