// A stand-in for a program that another program starts (the display, the
// updater, Explorer): copied under the name it stands in for, it appends
// "<pid> <arguments>" to "<its path>.calls" and then behaves as
// "<its path>.stub" says: "<milliseconds to run> <exit code>" (0 0 when
// there is no such file), and with a third word "ignore-term" it ignores
// SIGTERM meanwhile, with "slow-term" it ends one second after SIGTERM (a
// service finishing its work).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {
std::atomic<bool> asked_to_end{false};
}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  long run_ms = 0;
  int code = 0;
  std::string term;
  std::ifstream(self + ".stub") >> run_ms >> code >> term;
  if (term == "ignore-term") ::signal(SIGTERM, SIG_IGN);
  if (term == "slow-term") ::signal(SIGTERM, [](int) { asked_to_end = true; });
  {
    std::ofstream calls(self + ".calls", std::ios::app);
    calls << ::getpid();
    for (int i = 1; i < argc; ++i) calls << ' ' << argv[i];
    calls << '\n';
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(run_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (asked_to_end) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return code;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return code;
}
