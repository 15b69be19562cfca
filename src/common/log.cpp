/*
 * Filters log records by level and target, writes those that pass to stdout and hands every record
 * to the registered captures, filtered or not. One process-wide State holds the filter and the
 * capture list, and its mutex also keeps lines from mixing. `wanted` is the cheap question to ask
 * before a message is built; `write` checks the filter again itself. Locks are taken in the order
 * State, then Capture. LastingStates stands apart, with its own mutex and map.
 */
#include "common/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <unistd.h>

namespace lumivista::log {

namespace {

// These numbers are compared with the Level enumerators cast to int, so the two scales must stay
// aligned. Matching is case-sensitive, and -1 means the word is no level.
int parse_level(std::string_view s) {
  if (s == "off") return 0;
  if (s == "error") return 1;
  if (s == "warn") return 2;
  if (s == "info") return 3;
  if (s == "debug") return 4;
  if (s == "trace") return 5;
  return -1;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The prefix must end at a name boundary: "net" matches "net", "net::http" and "net_tls", but not
// "network". The equal-size return ensures `rest` has a first character.
bool target_matches(std::string_view target, std::string_view prefix) {
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  if (target.size() == prefix.size()) return true;
  std::string_view rest = target.substr(prefix.size());
  return rest.starts_with("::") || rest.front() == '_';
}

// The mutex guards the filter and the capture list. The captures are not owned: each one adds and
// removes itself. `colour` is set once, before the state is first handed out.
struct State {
  std::mutex mutex;
  Filter filter{"info"};
  std::vector<Capture*> captures;
  bool colour = true;
};

State& state() {
  // Never deleted, so code that logs while static objects are being destroyed still finds it.
  static State* s = [] {
    auto* st = new State();
    // Colours are for a person at a terminal; a file, a pipe or the journal
    // gets the plain line.
    const char* nc = std::getenv("NO_COLOR");
    st->colour = !(nc && *nc) && ::isatty(STDOUT_FILENO) == 1;
    return st;
  }();
  return *s;
}

// Mirrors the size of State::captures so that `wanted` can see whether there are any without
// taking the mutex.
std::atomic<int> capture_count{0};

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Microseconds within the current second, 0 to 999999, printed as six digits.
  auto ms = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
            1000000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string_view colour_of(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

// Reads a comma-separated list: "warn, net=debug, db" gives default 2, "net" 4 and "db" 5. The
// last bare level wins. Targets are copied, so the text need not outlive the filter.
Filter::Filter(std::string_view directives) {
  default_level_ = 0;
  bool have_default = false;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    std::string_view item = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      int lvl = parse_level(item);
      if (lvl >= 0) {
        default_level_ = lvl;
        have_default = true;
      } else {
        // A bare target means every level for it.
        directives_.push_back({std::string(item), 5});
      }
      continue;
    }
    int lvl = parse_level(trim(item.substr(eq + 1)));
    // A target with an unknown level is dropped, and does not count as a directive when the
    // default is chosen below.
    if (lvl < 0) continue;
    directives_.push_back({std::string(trim(item.substr(0, eq))), lvl});
  }
  // Without a bare level, an empty list means info for everything, while "net=debug" leaves all
  // other targets at errors only.
  if (!have_default) default_level_ = directives_.empty() ? 3 : 1;
  // Longest target first, so the most specific directive wins.
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
}

// The first matching directive decides, even when it refuses: "info,net=off" silences "net". Among
// directives for the same target, the one given first wins, since the sort is stable.
bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (target_matches(target, d.target)) return static_cast<int>(level) <= d.max_level;
  }
  return static_cast<int>(level) <= default_level_;
}

void set_filter(std::string_view directives) {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  st.filter = Filter(directives);
}

// A variable set to the empty string counts as unset. Otherwise it replaces the fallback entirely;
// the two are not merged.
void init_from_env(std::string_view fallback) {
  const char* env = std::getenv("LUMIVISTA_LOG");
  set_filter(env && *env ? std::string_view(env) : fallback);
}

bool enabled(Level level, std::string_view target) {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  return st.filter.enabled(level, target);
}

// True for every record while a capture exists, because `write` gives captures even what the
// filter refuses. Relaxed order is enough, as the list itself is only touched under the mutex.
bool wanted(Level level, std::string_view target) {
  return capture_count.load(std::memory_order_relaxed) > 0 || enabled(level, target);
}

void write(Level level, std::string_view target, std::string message) {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  for (Capture* c : st.captures) c->push(Record{level, std::string(target), message});
  // Asks the filter directly, since the free function `enabled` would lock the mutex already held
  // here.
  if (!st.filter.enabled(level, target)) return;
  std::string line;
  if (st.colour) {
    line = fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", timestamp(),
                       colour_of(level), level_name(level), target, message);
  } else {
    line = fmt::format("{} {:>5} {}: {}\n", timestamp(), level_name(level), target, message);
  }
  // Written by length, so a zero byte in the message does not cut the line, and flushed at once so
  // it does not wait in the buffer.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The list keeps this object's address, so it must stay in place until its destructor runs.
Capture::Capture() {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  st.captures.push_back(this);
  capture_count.fetch_add(1);
}

// Taking the state's mutex waits for a `write` in progress; after that no record can be pushed
// here.
Capture::~Capture() {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  std::erase(st.captures, this);
  capture_count.fetch_sub(1);
}

void Capture::push(const Record& r) {
  std::lock_guard lock(mutex_);
  records_.push_back(r);
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> Capture::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

std::vector<std::string> Capture::messages(Level level) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_) {
    if (r.level == level) out.push_back(r.message);
  }
  return out;
}

// Compares whole messages, not parts of them.
bool Capture::contains(std::string_view message) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(),
                     [&](const Record& r) { return r.message == message; });
}

void Capture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

// True when there is something new to say: "full" for a key gives true, "full" again false, then
// "failing" true. Only the latest text is kept, so going back to "full" is true once more.
bool LastingStates::holds(const std::string& key, const std::string& text) {
  std::lock_guard lock(mutex_);
  auto [it, added] = said_.try_emplace(key, text);
  if (added) return true;
  if (it->second == text) return false;
  it->second = text;
  return true;
}

// True only if the key was held. Forgetting it makes the next `holds` true, even with the same
// text.
bool LastingStates::over(const std::string& key) {
  std::lock_guard lock(mutex_);
  return said_.erase(key) > 0;
}

void flush() {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  std::fflush(stdout);
}

}  // namespace lumivista::log
