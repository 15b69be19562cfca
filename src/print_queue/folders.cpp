/*
 * Creates the queue's folders in turn, missing parents included, stopping at the first failure;
 * existing folders are no error.
 */
#include "print_queue/folders.hpp"

#include <system_error>

namespace lumivista {

Status QueueFolders::create_all() const {
  for (const auto& dir : {pending(), done(), aborted()}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(Error::from_error_code(ec));
  }
  return ok();
}

}  // namespace lumivista
