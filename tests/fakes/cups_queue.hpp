// Raw CUPS queues of the private test daemon (scripts/services/cups), each
// delivering to an AppSocket listener on 127.0.0.1, removed when dropped.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/temp_dir.hpp"

namespace lumivista::test {

struct ProgramResult {
  int exit_code = -1;  // -1 when it could not run or a signal ended it
  std::string output;  // standard output and error together
};

// Runs a program with an argument vector (never a shell) and waits for it.
ProgramResult run_program(const std::vector<std::string>& argv);

// True when CUPS_SERVER names a daemon; the CUPS tests fail (never skip)
// without one.
bool cups_server_set();
inline constexpr const char* kNoCupsMessage =
    "CUPS_SERVER is not set: run the tests through scripts/test, which starts a private CUPS daemon";

class CupsQueue {
 public:
  // lpadmin -p <unique name> -v socket://127.0.0.1:<port> -E -m raw
  explicit CupsQueue(uint16_t port);
  ~CupsQueue();
  CupsQueue(const CupsQueue&) = delete;
  CupsQueue& operator=(const CupsQueue&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

  // cupsreject: the queue refuses new jobs.
  bool reject_jobs();
  // Jobs of this queue not yet completed, cancelled or aborted.
  int active_jobs() const;
  // cupsdisable / cupsenable: jobs wait in the queue while it is held. A
  // completed job may be listed with only its state once the daemon has
  // unloaded it, so tests read the attributes while the queue holds them.
  bool hold(bool held);
  // Every job of this queue, oldest first, with its attributes as text.
  using JobAttributes = std::map<std::string, std::string>;
  std::vector<JobAttributes> jobs() const;

 private:
  std::string name_;
  bool ok_ = false;
  std::string error_;
};

// A private CUPS daemon of its own, without any queue (scripts/services/cups
// in a temporary folder), ended when dropped.
class EmptyCupsDaemon {
 public:
  EmptyCupsDaemon();
  ~EmptyCupsDaemon();
  EmptyCupsDaemon(const EmptyCupsDaemon&) = delete;
  EmptyCupsDaemon& operator=(const EmptyCupsDaemon&) = delete;

  bool ok() const { return !server_.empty(); }
  const std::string& error() const { return error_; }
  // Its socket, the value for CUPS_SERVER.
  const std::string& server() const { return server_; }

 private:
  TempDir dir_{"lv-cups"};
  pid_t pid_ = -1;
  std::string server_, error_;
};

}  // namespace lumivista::test
