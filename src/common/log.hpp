// Logging facade: one line per event on standard output, filtered by directive
// strings such as "lumivista=debug,info", with a capture sink for tests.
//
// The arguments of a line are written with their control characters escaped
// (text::escape_control_characters): much of what is logged comes from
// outside (request paths, form fields, peers' ids), and none of it may end
// the line, forge another or colour the terminal. The format text is ours
// and stays as written. A field's format spec applies to the argument before
// it is escaped; specs that take another argument ("{:{}}") are not used in
// log lines.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"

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
// Writes a finished message as it is; `emit` and the level functions escape
// their arguments first.
void write(Level level, std::string_view target, std::string message);

// True when an event at this level and target goes anywhere (stdout or a capture).
bool wanted(Level level, std::string_view target);

// Waits for a line another thread is writing and flushes standard output.
void flush();

namespace detail {

// One argument of a log line, formatted as fmt would and then escaped.
template <class T>
struct Escaped {
  const T& value;
};

// The message of `f` with every argument escaped. The format text was
// checked against the arguments' own types where the call was compiled.
template <class... A>
std::string format_escaped(fmt::string_view f, const A&... args) {
  std::tuple<Escaped<A>...> escaped{Escaped<A>{args}...};
  return std::apply([&](const auto&... e) { return fmt::vformat(f, fmt::make_format_args(e...)); }, escaped);
}

}  // namespace detail

template <class... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (wanted(level, target)) {
    write(level, target, detail::format_escaped<std::remove_cvref_t<A>...>(fmt::string_view(f), args...));
  }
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

// States that last, each under a key (a file's path, a program's name),
// for warnings that are said when a state begins and again when its text
// changes, and whose end is said once, however often the state is looked
// at in between. Shared by the process's threads.
class LastingStates {
 public:
  // The state of `key` holds with this text: whether it is to be said now.
  bool holds(const std::string& key, const std::string& text);
  // The state of `key` is over: whether it had been said, so its end is.
  bool over(const std::string& key);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> said_;
};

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

template <class T>
struct fmt::formatter<lumivista::log::detail::Escaped<T>> {
  // The field's own spec, "{:...}", to format the value with.
  std::string field = "{}";

  auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto end = std::find(ctx.begin(), ctx.end(), '}');
    field = "{:" + std::string(ctx.begin(), end) + "}";
    return end;
  }
  template <class Context>
  auto format(const lumivista::log::detail::Escaped<T>& e, Context& ctx) const -> decltype(ctx.out()) {
    std::string text = lumivista::text::escape_control_characters(fmt::format(fmt::runtime(field), e.value));
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
