// A stand-in for a program that another program starts (the display, the
// updater, Explorer): copied under the name it stands in for, it appends
// "<pid> <arguments>" to "<its path>.calls" and then behaves as
// "<its path>.stub" says: "<milliseconds to run> <exit code>" (0 0 when
// there is no such file), and with a third word "ignore-term" it ignores
// SIGTERM meanwhile, with "slow-term" it ends one second after SIGTERM (a
// service finishing its work). Like the programs it stands in for, it holds
// the program lock of its image name (its file name) from the start, before
// it records its start; a copy that finds it held records its start and
// ends at once with 0. It looks after its lock as they do: a copy whose
// lock file another copy took over ends with 0. With the word "no-lock"
// after the exit code it holds none, as the web view, of which any number
// may run.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/program_lock.hpp"

namespace {
std::atomic<bool> asked_to_end{false};
}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  long run_ms = 0;
  int code = 0;
  std::set<std::string> words;
  {
    std::ifstream stub(self + ".stub");
    stub >> run_ms >> code;
    for (std::string word; stub >> word;) words.insert(word);
  }
  if (words.contains("ignore-term")) ::signal(SIGTERM, SIG_IGN);
  if (words.contains("slow-term")) ::signal(SIGTERM, [](int) { asked_to_end = true; });
  // Taken before the start is recorded: a recorded copy holds it, or ends.
  const std::string image = self.substr(self.rfind('/') + 1);
  const bool locks = !words.contains("no-lock");
  lumivista::Result<std::optional<pid_t>> held = std::nullopt;
  if (locks) held = lumivista::platform::hold_program_lock(image);
  {
    std::ofstream calls(self + ".calls", std::ios::app);
    calls << ::getpid();
    for (int i = 1; i < argc; ++i) calls << ' ' << argv[i];
    calls << '\n';
  }
  if (held && *held) return 0;
  // The lock's watch runs on a thread of its own from here: the stub ends
  // without running static destructors under it, as the programs do.
  if (locks && held) lumivista::platform::keep_program_lock(image, "stub", [] { ::_exit(0); });
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(run_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (asked_to_end) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ::_exit(code);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::_exit(code);
}
