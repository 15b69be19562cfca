// Error values with a chain of context lines, and Result<T> built on std::expected.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace lumivista {

// An error is a chain of lines, outermost first: the line a caller added last
// comes first, the original cause last.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  template <class... A>
  static Error format(fmt::format_string<A...> f, A&&... args) {
    return Error(fmt::format(f, std::forward<A>(args)...));
  }
  // The system's text for an errno value.
  static Error from_errno(int err);
  // An errno value under a text of the caller's own (a refusal that the
  // system's number names, told in the program's words).
  static Error from_errno(int err, std::string message);
  static Error from_error_code(const std::error_code& ec);

  // Adds an outer context line.
  Error& add_context(std::string line) {
    chain_.insert(chain_.begin(), std::move(line));
    return *this;
  }

  // The outermost line.
  const std::string& to_string() const;
  // Every line, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The innermost line, the original cause.
  const std::string& root_cause() const;
  // All lines joined by ": ", as a log line shows an error with its causes.
  std::string full() const;

  // errno of a system error, 0 when the error did not come from the system.
  int sys_errno() const { return errno_; }

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
  int errno_ = 0;
};

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(Base b) : Base(std::move(b)) {}
  Result(Error e) : Base(std::unexpect, std::move(e)) {}

  // Adds a context line when this holds an error.
  Result context(std::string line) && {
    if (!this->has_value()) this->error().add_context(std::move(line));
    return std::move(*this);
  }
  template <class... A>
  Result context(fmt::format_string<A...> f, A&&... args) && {
    if (!this->has_value()) this->error().add_context(fmt::format(f, std::forward<A>(args)...));
    return std::move(*this);
  }
};

using Status = Result<void>;

// The system's message for an error number, then " (os error <n>)": how a
// failed file or system call reads where a message shows the number too.
std::string os_error_text(int err);
// The same for an error that came from the system; any other error is shown
// by its outermost line.
std::string os_error_text(const Error& error);

// Whether the system lacked descriptors or memory (EMFILE, ENFILE, ENOMEM):
// a failure of the moment, which tells nothing of the file or peer it met,
// and which an answer must not take for what that holds.
bool failed_for_the_moment(int err);
inline bool failed_for_the_moment(const Error& error) { return failed_for_the_moment(error.sys_errno()); }

// `return fail("...")` in a function that returns Result<T>.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
template <class... A>
std::unexpected<Error> fail(fmt::format_string<A...> f, A&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<A>(args)...)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline Status ok() { return {}; }

}  // namespace lumivista
