// Logging facade: one line per event on standard output, filtered by directive
// strings such as "lumivista=debug,info", with a capture sink for tests.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace lumivista::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

// A parsed filter. A directive "target=level" applies to targets equal to
// `target` or starting with it followed by "::" or "_"; a bare level is the
// default; the longest matching target wins; "off" silences.
class Filter {
 public:
  explicit Filter(std::string_view directives = "info");
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    int max_level;  // 0 = off
  };
  std::vector<Directive> directives_;
  int default_level_ = 0;
};

// Sets the process filter. `init_from_env` uses LUMIVISTA_LOG when it is set
// and non-empty, else `fallback`.
void set_filter(std::string_view directives);
void init_from_env(std::string_view fallback);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string message);

// True when an event at this level and target goes anywhere (stdout or a capture).
bool wanted(Level level, std::string_view target);

template <class... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (wanted(level, target)) write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::Debug, target, f, std::forward<A>(args)...);
}

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// While alive, records every event (whatever the filter says) for tests.
// Captures nest: every live capture sees every event.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Messages at one level (all levels when none is given).
  std::vector<std::string> messages() const;
  std::vector<std::string> messages(Level level) const;
  bool contains(std::string_view message) const;
  void clear();

 private:
  friend void write(Level, std::string_view, std::string);
  void push(const Record& r);
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace lumivista::log
