/*
 * Builds Error values from system codes and reads their chain of lines back as text. The number is
 * kept beside the chain, so context lines added later leave sys_errno() as it was.
 */
#include "common/error.hpp"

#include <cerrno>
#include <cstring>

namespace lumivista {

namespace {
const std::string kEmpty;
}

Error Error::from_errno(int err) {
  Error e(std::error_code(err, std::generic_category()).message());
  e.errno_ = err;
  return e;
}

Error Error::from_errno(int err, std::string message) {
  Error e(std::move(message));
  e.errno_ = err;
  return e;
}

Error Error::from_error_code(const std::error_code& ec) {
  Error e(ec.message());
  // A number from another category is no errno, so such an error keeps its text and sys_errno()
  // stays 0.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    e.errno_ = ec.value();
  }
  return e;
}

// A default-built Error has no lines, so the reference must go to a string that outlives the call.
const std::string& Error::to_string() const { return chain_.empty() ? kEmpty : chain_.front(); }

const std::string& Error::root_cause() const { return chain_.empty() ? kEmpty : chain_.back(); }

std::string os_error_text(int err) {
  return std::error_code(err, std::generic_category()).message() + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const Error& error) {
  return error.sys_errno() != 0 ? os_error_text(error.sys_errno()) : error.to_string();
}

bool failed_for_the_moment(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

std::string Error::full() const {
  std::string out;
  for (const auto& line : chain_) {
    if (!out.empty()) out += ": ";
    out += line;
  }
  return out;
}

}  // namespace lumivista
