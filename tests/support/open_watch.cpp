/*
 * Turns inotify events into open counts kept by path. Watching fills a map from watch descriptor
 * to path; each query first drains the queued events through that map into the counts, so a count
 * is current only as of the call.
 */
#include "support/open_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace lumivista::test {

OpenWatch::OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

OpenWatch::~OpenWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool OpenWatch::watch(const std::filesystem::path& path) {
  const int wd = fd_ < 0 ? -1 : ::inotify_add_watch(fd_, path.c_str(), IN_OPEN);
  if (wd < 0) return false;
  // inotify gives the same descriptor for the same inode, so a second path to one file replaces
  // the first as the name its opens count under.
  watched_[wd] = path;
  return true;
}

size_t OpenWatch::opens(const std::filesystem::path& path) {
  take_events();
  auto it = opens_.find(path);
  return it == opens_.end() ? 0 : it->second;
}

bool OpenWatch::wait_for_open(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (opens(path) == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return true;
}

void OpenWatch::take_events() {
  alignas(inotify_event) char buf[65536];
  // The descriptor is non-blocking, so read fails once the queue is empty and the loop ends.
  for (ssize_t n; fd_ >= 0 && (n = ::read(fd_, buf, sizeof buf)) > 0;) {
    for (char* at = buf; at < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(at);
      at += sizeof(inotify_event) + e->len;
      auto w = watched_.find(e->wd);
      if (!(e->mask & IN_OPEN) || w == watched_.end()) continue;
      // A name comes only with events from inside a watched folder.
      ++opens_[e->len > 0 ? w->second / e->name : w->second];
    }
  }
}

}  // namespace lumivista::test
