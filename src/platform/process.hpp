// Child processes and the process table: start a program with an argument
// vector (never through a shell), wait for it with its output captured, start
// it detached, and find or end running programs by their image name.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace lumivista::platform {

// A program to start. A program name without '/' is looked up on PATH when
// the command runs; the arguments follow argv[0], each passed as it is.
struct Command {
  std::string program;
  std::vector<std::string> args;
  // Working folder of the child; none keeps ours.
  std::optional<std::filesystem::path> working_dir;
  // Variables set for the child on top of our own environment.
  std::vector<std::pair<std::string, std::string>> env;
  // The "no console window" creation flag of the system's other platform;
  // children here never get a window of their own, so it only travels along.
  bool no_window = false;

  Command() = default;
  explicit Command(std::string program_name) : program(std::move(program_name)) {}

  // Adds one argument (the text is consumed).
  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// How a child ended: an exit code, or none when a signal ended it.
struct ExitStatus {
  std::optional<int> code;
  int signal = 0;

  bool success() const { return code && *code == 0; }
  // "Some(<code>)" or "None", as the drivers' failure texts show it.
  std::string code_text() const;
};

struct Output {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// The full path of `program`: as given when it holds a '/', else the first
// executable regular file of that name in a PATH folder. A missing program
// gives the error "program not found".
Result<std::filesystem::path> find_program(std::string_view program);

// Starts the command with an empty standard input and its standard output and
// error captured, and waits for it to end. With a time limit, a child still
// running when it passes is killed (SIGKILL, by its pid) and an error says so.
// A start failure (missing program or working folder, exec refused) is an
// error; any exit of the child, non-zero included, is an Output.
Result<Output> run(const Command& cmd, std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// Starts the command in a new session with its standard streams on /dev/null
// and does not wait for it; a background thread reaps it when it ends, so no
// zombie remains. Gives the child's pid.
Result<pid_t> spawn_detached(const Command& cmd);

// A plain child: it inherits our working folder, environment and standard
// streams; its owner asks whether it has ended and may end it. A child given
// up without having been seen ended is reaped in the background, so none is
// left as a zombie.
class Child {
 public:
  static Result<std::unique_ptr<Child>> start(const std::filesystem::path& program,
                                              const std::vector<std::string>& args);
  // The command's program, arguments, working folder and variables; the
  // standard streams are still ours.
  static Result<std::unique_ptr<Child>> start(const Command& cmd);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the child has ended, without waiting.
  Result<bool> try_wait();
  // Waits, without a time limit, until the child ends.
  Result<ExitStatus> wait();
  // How it ended, once a wait has seen it end.
  const std::optional<ExitStatus>& exit_status() const { return status_; }
  // Waits at most `limit` for the end; true when the child has ended.
  Result<bool> wait_for(std::chrono::milliseconds limit);
  // Forced end (SIGKILL to its pid), not waited for.
  void terminate();
  // Asks the child to end (SIGTERM) and waits up to `grace` for it; a child
  // still running then is ended by force and waited for up to `kill_wait`.
  enum class Stop { Ended, Killed, StillRunning };
  Stop stop(std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait);

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
};

// One entry of the process table.
struct ProcessEntry {
  pid_t pid = 0;
  std::string image_name;
};

// The image name of a process: the last path part of argv[0] (from the raw
// bytes of /proc/<pid>/cmdline); when argv[0] is empty, the last part of the
// exe link target without a " (deleted)" ending. Empty when neither helps.
std::string image_name_from(std::string_view cmdline, std::string_view exe_target);

// Running processes (zombies and kernel threads left out).
std::vector<ProcessEntry> list_processes();

// Pids of running processes whose image name is exactly `image_name`.
std::vector<pid_t> find_processes(std::string_view image_name);

bool is_running(std::string_view image_name);

// Those of them that run under our own user id, this process left out.
std::vector<pid_t> find_own_processes(std::string_view image_name);

// Whether a process of that id runs: not when it is gone or a zombie; one
// that may not be signalled for lack of rights runs.
bool process_running(pid_t pid);

// This process's id.
pid_t current_process_id();

// Ends the process of that id at once (SIGKILL), not waited for; false when
// the system refused or no such process exists.
bool kill_process(pid_t pid);

// The system's short name of a signal without "SIG" ("TERM", "KILL"); none
// for a number it does not name.
std::optional<std::string> signal_abbreviation(int signal);

// Sends SIGKILL to every process of that image name that runs under our own
// user id, never to this process. Gives how many were signalled (0 when none
// runs); a refused signal is an error.
Result<size_t> kill_by_image_name(std::string_view image_name);

}  // namespace lumivista::platform
