/*
 * Runs a program once per round, asks it to end at a moment that moves later with each round, and
 * reports how it ended. Rounds run in batches of threads, and the results can then be filtered
 * down to the unexpected ends as text.
 */
#include "support/program_ends.hpp"

#include <signal.h>
#include <string.h>

#include <future>
#include <thread>

#include <fmt/format.h>

namespace lumivista::test {

namespace {

EndedRound run_round(const EndPlan& plan, int round) {
  EndedRound r;
  r.round = round;
  // Multiplying first keeps the division's rounding small: 1000 ms over 10 rounds puts round 3 at
  // 300 ms and the last at 900.
  const auto planned = plan.over * round / plan.rounds;
  std::unique_ptr<ChildProcess> child = plan.start(round);
  // posix_spawn returns once the program runs.
  const auto started = std::chrono::steady_clock::now();
  if (!child || !child->started()) {
    r.output = "the program did not start";
    return r;
  }
  std::this_thread::sleep_until(started + planned);
  if (plan.end) {
    plan.end(*child, round);
  } else {
    child->signal(SIGTERM);
  }
  // Taken after the request returns, so any waiting done inside plan.end is included.
  r.asked = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  r.code = child->wait(plan.deadline);
  // The end of the output is what tells how it ended.
  constexpr size_t kShown = 4000;
  r.output = child->output();
  if (r.output.size() > kShown) r.output = "..." + r.output.substr(r.output.size() - kShown);
  return r;
}

}  // namespace

std::vector<EndedRound> end_over_first_second(const EndPlan& plan) {
  std::vector<EndedRound> ended;
  // at_once must be at least 1, or first never advances. A batch is collected whole before the
  // next starts, which keeps the results in round order.
  for (int first = 0; first < plan.rounds; first += plan.at_once) {
    std::vector<std::future<EndedRound>> batch;
    for (int round = first; round < std::min(plan.rounds, first + plan.at_once); ++round) {
      batch.push_back(std::async(std::launch::async, [&plan, round] { return run_round(plan, round); }));
    }
    for (auto& f : batch) ended.push_back(f.get());
  }
  return ended;
}

std::string end_text(std::optional<int> code) {
  if (!code) return "still running";
  // Codes above 128 stand for signals: 139 gives signal 11, SIGSEGV.
  if (*code > 128 && *code < 128 + NSIG) {
    const char* name = sigabbrev_np(*code - 128);
    return fmt::format("signal {} (SIG{})", *code - 128, name ? name : "?");
  }
  return fmt::format("exit code {}", *code);
}

std::string unexpected_ends(const std::vector<EndedRound>& ended, const std::set<int>& expected) {
  std::string text;
  for (const auto& r : ended) {
    // A round without a code was still running at its deadline and is always listed.
    if (r.code && expected.contains(*r.code)) continue;
    text += fmt::format("round {}, asked {} ms after its start: {}\n{}\n", r.round, r.asked.count(), end_text(r.code),
                        r.output);
  }
  return text;
}

}  // namespace lumivista::test
