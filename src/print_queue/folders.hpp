// Where the queue keeps its jobs: the folders `pending`, `done` and `aborted`
// under the data folder. The queue alone names them; every producer and the
// printer service ask this type for their paths.
#pragma once

#include <filesystem>

#include "common/error.hpp"

namespace lumivista {

class QueueFolders {
 public:
  explicit QueueFolders(std::filesystem::path data_folder) : data_folder_(std::move(data_folder)) {}
  // The queue whose `pending` folder this is: its folders lie beside it.
  static QueueFolders of_pending(const std::filesystem::path& pending) { return QueueFolders(pending.parent_path()); }

  // Jobs waiting to be printed, and the claims of the workers printing them.
  std::filesystem::path pending() const { return data_folder_ / "pending"; }
  // Printed jobs, the record beside its image.
  std::filesystem::path done() const { return data_folder_ / "done"; }
  // Jobs that can never print, their records only.
  std::filesystem::path aborted() const { return data_folder_ / "aborted"; }

  // Creates the three folders where missing; the first failure, as the system gives it.
  Status create_all() const;

 private:
  std::filesystem::path data_folder_;
};

}  // namespace lumivista
