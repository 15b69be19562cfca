// A stand-in for a program that another program starts (the display, the
// updater, Explorer): copied under the name it stands in for, it appends
// "<pid> <arguments>" to "<its path>.calls" and then behaves as
// "<its path>.stub" says: "<milliseconds to run> <exit code>" (0 0 when
// there is no such file).
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  std::string self = argv[0];
  long run_ms = 0;
  int code = 0;
  std::ifstream(self + ".stub") >> run_ms >> code;
  {
    std::ofstream calls(self + ".calls", std::ios::app);
    calls << ::getpid();
    for (int i = 1; i < argc; ++i) calls << ' ' << argv[i];
    calls << '\n';
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(run_ms));
  return code;
}
