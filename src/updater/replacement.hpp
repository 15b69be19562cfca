// Putting new program files in place so that none is ever missing or torn.
// Each new file is first written whole beside its target ("<name>.new",
// fsynced); only when every one is written are the targets swapped: the old
// file renamed to "<name>.old", the new one renamed in. A failure at any step
// undoes every swap, so a run replaces all of its files or none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace lumivista::updater {

class Replacement {
 public:
  // Works in `folder` (opened once; every name below is a file directly in it).
  static Result<Replacement> open(const std::filesystem::path& folder);
  ~Replacement();
  Replacement(Replacement&& other) noexcept;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  Replacement& operator=(Replacement&&) = delete;

  // Writes the new content of the file `name` (a program file name) beside it,
  // mode 0755, never through a link. Staging a name again replaces its
  // content. A failure is recorded as "<name>: <system error text>".
  void stage(const std::string& name, std::string_view data);

  // Swaps every staged file in, in the order first staged. Gives the number
  // of files replaced; with a failure, recorded or met here, nothing is
  // replaced (every swap undone, the staged files removed) and the result is 0.
  uint32_t commit();

  size_t staged_count() const { return names_.size(); }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  explicit Replacement(int dir_fd) : dir_fd_(dir_fd) {}
  void record(const std::string& name, int err);
  void discard_staged();

  int dir_fd_ = -1;
  std::vector<std::string> names_;
  std::vector<std::string> failures_;
};

}  // namespace lumivista::updater
