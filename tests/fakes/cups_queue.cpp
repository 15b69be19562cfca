/*
 * Runs command-line programs for the tests and uses them to manage CUPS queues and a separate CUPS
 * daemon. run_program is the base for both classes: CupsQueue adds its queue in the constructor
 * and deletes it in the destructor, while EmptyCupsDaemon starts a daemon through a script and
 * signals it at the end. A failed constructor does not report by throwing an error of its own but
 * leaves ok() false and a text in error(). Job queries skip the tools and go through libcups.
 */
#include "fakes/cups_queue.hpp"

#include <cups/cups.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <random>
#include <cerrno>
#include <cstdlib>

#include "support/child_process.hpp"

#include <fmt/format.h>

extern char** environ;

namespace lumivista::test {

// Both output streams share one pipe, so their text comes back in the order written. Reading lasts
// until every holder of the write end has closed it: a program that leaves a background process on
// that pipe keeps the caller waiting.
ProgramResult run_program(const std::vector<std::string>& argv) {
  ProgramResult result;
  int out[2];
  if (argv.empty() || pipe2(out, O_CLOEXEC) != 0) return result;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves close-on-exec off on the copies, so descriptors 1 and 2 survive the exec while the
  // pipe's own ends close.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must go before the read loop, or read would never return 0.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    result.output = fmt::format("cannot start {}: errno {}", argv[0], rc);
    return result;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) result.output.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

namespace {
// The CUPS admin tools by full path where Debian puts them, so a test that
// narrows PATH (to stub programs) still reaches them.
std::string cups_tool(const char* name) {
  std::string full = std::string("/usr/sbin/") + name;
  return access(full.c_str(), X_OK) == 0 ? full : std::string(name);
}
}  // namespace

bool cups_server_set() {
  const char* s = std::getenv("CUPS_SERVER");
  return s && *s;
}

CupsQueue::CupsQueue(uint16_t port) {
  // The CUPS daemon is shared by every test of the run, and tests in PID
  // namespaces of their own share pids: a random part keeps names apart.
  static const unsigned run = std::random_device{}();
  static std::atomic<int> counter{0};
  // With pid 7, random part 0x1a and a first queue this gives lv_test_7_0000001a_0.
  name_ = fmt::format("lv_test_{}_{:08x}_{}", getpid(), run, counter++);
  // Without this stop, lpadmin would add the queue to whatever daemon is the default.
  if (!cups_server_set()) {
    error_ = kNoCupsMessage;
    return;
  }
  auto r = run_program({cups_tool("lpadmin"), "-p", name_, "-v", fmt::format("socket://127.0.0.1:{}", port), "-E", "-m", "raw"});
  ok_ = r.exit_code == 0;
  if (!ok_) error_ = fmt::format("lpadmin failed ({}): {}", r.exit_code, r.output);
}

CupsQueue::~CupsQueue() {
  if (ok_) run_program({cups_tool("lpadmin"), "-x", name_});
}

bool CupsQueue::reject_jobs() { return run_program({cups_tool("cupsreject"), name_}).exit_code == 0; }

bool CupsQueue::hold(bool held) {
  return run_program({cups_tool(held ? "cupsdisable" : "cupsenable"), name_}).exit_code == 0;
}

// Asks for jobs in every state and folds the flat attribute list of the answer into one map per
// job. Without a response the loop finds no attribute and the result is empty.
std::vector<CupsQueue::JobAttributes> CupsQueue::jobs() const {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
  std::string uri = "ipp://localhost/printers/" + name_;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  // Job names are private to their owner.
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  std::map<int, JobAttributes> by_id;
  JobAttributes current;
  auto flush = [&] {
    // A group without a job-id, such as the operation attributes at the start, leaves nothing
    // behind.
    if (current.contains("job-id")) by_id[std::stoi(current["job-id"])] = current;
    current.clear();
  };
  for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
    // A nameless attribute is the separator between two groups, so it closes the job collected so
    // far; the last job has no such end and needs the flush after the loop.
    if (ippGetName(a) == nullptr) {
      flush();
      continue;
    }
    if (ippGetGroupTag(a) != IPP_TAG_JOB) continue;
    char value[2048];
    ippAttributeString(a, value, sizeof value);
    current[ippGetName(a)] = value;
  }
  flush();
  ippDelete(response);
  std::vector<JobAttributes> jobs;
  // The integer keys put job 9 before job 10, which text keys would not.
  for (auto& [id, attrs] : by_id) jobs.push_back(std::move(attrs));
  return jobs;
}

int CupsQueue::active_jobs() const {
  cups_job_t* jobs = nullptr;
  // The 0 asks for the jobs of all users. On failure n is -1 and goes to the caller, so only the
  // free call clamps it.
  int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, name_.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
  cupsFreeJobs(n > 0 ? n : 0, jobs);
  return n;
}

EmptyCupsDaemon::EmptyCupsDaemon() {
  auto r = run_program({std::string(LUMIVISTA_SOURCE_DIR) + "/scripts/services/cups", "start", dir_.path().string()});
  // Read before the start is judged, so the destructor can end a daemon that came up although the
  // script failed.
  const std::string pid_text = read_file(dir_ / "cups.pid");
  if (!pid_text.empty()) pid_ = static_cast<pid_t>(std::stol(pid_text));
  const std::string prefix = "CUPS_SERVER=";
  auto at = r.output.find(prefix);
  if (r.exit_code != 0 || at == std::string::npos) {
    error_ = fmt::format("scripts/services/cups failed ({}): {}", r.exit_code, r.output);
    return;
  }
  server_ = r.output.substr(at + prefix.size());
  server_ = server_.substr(0, server_.find('\n'));
}

EmptyCupsDaemon::~EmptyCupsDaemon() {
  // kill with 0 or a negative pid would signal whole groups of processes.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Not our child (the script that started it has ended): wait for it to go
  // before its folder is removed.
  (void)eventually([&] { return ::kill(pid_, 0) != 0; }, std::chrono::seconds(5));
}

}  // namespace lumivista::test
