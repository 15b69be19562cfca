// Who opened what: inotify's IN_OPEN on files (a FIFO, a device) and on
// folders (every name in them), counted by path. An open is queued by the
// system during the open call itself, so once a program has answered, its
// opens before the answer are all counted.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

namespace lumivista::test {

class OpenWatch {
 public:
  OpenWatch();
  ~OpenWatch();
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // Watches the file or folder at `path` (a link is followed to what it
  // names); false when the system refuses.
  bool watch(const std::filesystem::path& path);
  // The opens seen so far of a watched file, or of a name in a watched
  // folder given as folder / name.
  size_t opens(const std::filesystem::path& path);
  // Waits until `path` has been opened at least once; false when the time
  // runs out first.
  bool wait_for_open(const std::filesystem::path& path, std::chrono::milliseconds timeout);

 private:
  void take_events();

  int fd_ = -1;
  std::map<int, std::filesystem::path> watched_;
  std::map<std::filesystem::path, size_t> opens_;
};

}  // namespace lumivista::test
