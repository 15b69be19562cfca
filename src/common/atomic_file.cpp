#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <new>

#include <fmt/format.h>

namespace lumivista::atomic_file {

namespace fs = std::filesystem;

namespace {
std::atomic<unsigned long> counter{0};
}  // namespace

Status sync_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0) return fail(Error::from_errno(err));
  return ok();
}

fs::path temp_path_for(const fs::path& target) {
  auto name = fmt::format(".{}.{}-{}.tmp", target.filename().string(), ::getpid(), counter.fetch_add(1));
  return target.parent_path() / name;
}

std::optional<TempFileName> parse_temp_file_name(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return std::nullopt;
  name.remove_suffix(4);
  // "<pid>-<n>" after the last dot; the target's own name may hold dots.
  auto dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) return std::nullopt;
  std::string_view tail = name.substr(dot + 1);
  auto dash = tail.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto digits = [](std::string_view d) {
    return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string_view pid_text = tail.substr(0, dash), count = tail.substr(dash + 1);
  if (!digits(pid_text) || !digits(count)) return std::nullopt;
  int pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return std::nullopt;
  return TempFileName{std::string(name.substr(1, dot - 1)), pid};
}

size_t remove_orphan_temp_files(const fs::path& folder, const std::function<bool(int)>& writer_runs,
                                std::initializer_list<std::string_view> targets) {
  size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    auto temp = parse_temp_file_name(it->path().filename().string());
    if (!temp) continue;
    if (targets.size() > 0 && std::find(targets.begin(), targets.end(), temp->target) == targets.end()) continue;
    // Our own id at start is a former process's: we have written nothing yet.
    if (temp->writer != ::getpid() && writer_runs(temp->writer)) continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory || type_ec) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Result<fs::path> write_temp_for(const fs::path& target, std::string_view bytes, unsigned mode) {
  // Exclusive and never through a link: a name someone put there beforehand
  // (a FIFO, a link, a second name of another file) is never opened, only
  // passed over.
  fs::path temp;
  int fd = -1;
  while (fd < 0) {
    temp = temp_path_for(target);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return fail(Error::from_errno(errno));
  }
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(Error::from_errno(err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(Error::from_errno(err));
  }
  return temp;
}

Status replace(const fs::path& temp, const fs::path& target) {
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(Error::from_errno(errno));
  // The file is in place either way; a folder that cannot be synced only
  // leaves its new name to the system's own write-back.
  (void)sync_folder(target.parent_path());
  return ok();
}

Status place_new(const fs::path& temp, const fs::path& target) {
  // A hard link is made or refused in one step, so two writers racing for one
  // name cannot both get it.
  if (::link(temp.c_str(), target.c_str()) != 0) return fail(Error::from_errno(errno));
  (void)sync_folder(target.parent_path());
  return ok();
}

void keep_owner(const fs::path& temp, const fs::path& target) {
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (st.st_uid == ::geteuid() && st.st_gid == ::getegid()) return;
  (void)::lchown(temp.c_str(), st.st_uid, st.st_gid);
}

namespace {

Status write_with_mode(const fs::path& target, std::string_view bytes, unsigned mode) {
  auto temp = write_temp_for(target, bytes, mode);
  if (!temp) return fail(std::move(temp.error()));
  if ((mode & 077) == 0) keep_owner(*temp, target);
  if (auto r = replace(*temp, target); !r) {
    ::unlink(temp->c_str());
    return r;
  }
  return ok();
}

}  // namespace

Status write(const fs::path& target, std::string_view bytes) { return write_with_mode(target, bytes, 0644); }

Status write_owner_only(const fs::path& target, std::string_view bytes) {
  return write_with_mode(target, bytes, 0600);
}

namespace {

// Everything of an open file, read in place: what its size tells first, so
// a photo of some megabytes is neither grown step by step nor copied once
// more, then whatever the size did not tell (a file that grew, or one with
// no size), never past `max_bytes`.
Result<std::string> read_open(int fd, uint64_t max_bytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::from_errno(errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > max_bytes) {
    return fail(Error::from_errno(EFBIG, fmt::format("파일이 너무 큼: {} bytes (한도 {} bytes)", size, max_bytes)));
  }
  std::string out;
  int err = 0;
  bool at_end = false;
  // Up to `more` bytes after those already read.
  auto read_more = [&](uint64_t more) {
    const size_t had = out.size();
    out.resize_and_overwrite(had + static_cast<size_t>(more), [&](char* p, size_t want) {
      size_t got = had;
      while (got < want) {
        ssize_t n = ::read(fd, p + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) {
          at_end = true;
          break;
        }
        got += static_cast<size_t>(n);
      }
      return got;
    });
  };
  try {
    read_more(size);
    while (!at_end) {
      if (out.size() > max_bytes) {
        return fail(Error::from_errno(EFBIG, fmt::format("파일이 너무 큼: 한도 {} bytes 를 넘음", max_bytes)));
      }
      read_more(std::min<uint64_t>(max_bytes - out.size(), 65535) + 1);
    }
  } catch (const std::bad_alloc&) {
    return fail(Error::from_errno(ENOMEM, fmt::format("메모리 부족: {} bytes 를 읽을 수 없음", size)));
  }
  if (err != 0) return fail(Error::from_errno(err));
  return out;
}

Standing standing_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return Standing::File;
  if (S_ISDIR(st.st_mode)) return Standing::Folder;
  if (S_ISLNK(st.st_mode)) return Standing::Link;
  return Standing::Other;
}

}  // namespace

Result<Look> look(int folder_fd, const fs::path& name, Links links) {
  Look out;
  if (::fstatat(folder_fd, name.c_str(), &out.facts, links == Links::Refuse ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
    if (errno != ENOENT) return fail(Error::from_errno(errno));
    return Look{};
  }
  out.standing = standing_of(out.facts);
  return out;
}

Result<Look> look(const fs::path& path, Links links) { return look(AT_FDCWD, path, links); }

Result<bool> something_at(const fs::path& path, Links links) {
  auto looked = look(path, links);
  if (!looked) return fail(std::move(looked.error()));
  return looked->standing != Standing::Nothing;
}

Result<int> open_regular(int folder_fd, const fs::path& name, int flags, Links links, unsigned mode) {
  auto looked = look(folder_fd, name, links);
  if (!looked) return fail(std::move(looked.error()));
  return open_looked(folder_fd, name, *looked, flags, links, mode);
}

Result<int> open_looked(int folder_fd, const fs::path& name, const Look& looked, int flags, Links links, unsigned mode,
                        struct stat* opened) {
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  auto refusal = [&](const struct stat& st) -> std::optional<Error> {
    switch (standing_of(st)) {
      case Standing::File:
        return std::nullopt;
      case Standing::Link:
        return Error::from_errno(ELOOP);
      case Standing::Folder:
        // A folder is what the system itself refuses to write to.
        if (writing) return Error::from_errno(EISDIR);
        break;
      default:
        break;
    }
    return Error::from_errno(EINVAL, "일반 파일이 아님");
  };
  if (looked.standing != Standing::Nothing) {
    if (auto refused = refusal(looked.facts)) return fail(std::move(*refused));
  } else if ((flags & O_CREAT) == 0) {
    return fail(Error::from_errno(ENOENT));
  }
  struct stat st;
  // Without waiting: a FIFO put there meanwhile opens at once (or not at
  // all) and a device's driver is not asked to wait for a peer; neither
  // becomes the process's terminal. Emptied only once known to be a file.
  int open_flags = (flags & ~O_TRUNC) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == Links::Refuse) open_flags |= O_NOFOLLOW;
  int fd = ::openat(folder_fd, name.c_str(), open_flags, static_cast<mode_t>(mode));
  if (fd < 0) return fail(Error::from_errno(errno));
  std::optional<Error> refused;
  if (::fstat(fd, &st) != 0) {
    refused = Error::from_errno(errno);
  } else if (!(refused = refusal(st)) && (flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) {
    refused = Error::from_errno(errno);
  }
  if (refused) {
    ::close(fd);
    return fail(std::move(*refused));
  }
  if (opened) *opened = st;
  return fd;
}

Result<std::string> read_in(int folder_fd, const fs::path& name, uint64_t max_bytes, Links links) {
  auto fd = open_regular(folder_fd, name, O_RDONLY, links);
  if (!fd) return fail(std::move(fd.error()));
  auto out = read_open(*fd, max_bytes);
  ::close(*fd);
  return out;
}

Result<std::string> read(const fs::path& path, uint64_t max_bytes, Links links) {
  return read_in(AT_FDCWD, path, max_bytes, links);
}

Status rewrite_in_place(const fs::path& path, std::string_view bytes, Links links) {
  auto fd = open_regular(AT_FDCWD, path, O_WRONLY, links);
  if (!fd) return fail(std::move(fd.error()));
  size_t done = 0;
  int err = 0;
  while (done < bytes.size() && err == 0) {
    ssize_t n = ::pwrite(*fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      err = EIO;
    } else if (errno != EINTR) {
      err = errno;
    }
  }
  if (err == 0 && ::ftruncate(*fd, static_cast<off_t>(bytes.size())) != 0) err = errno;
  if (err == 0 && ::fdatasync(*fd) != 0) err = errno;
  if (::close(*fd) != 0 && err == 0) err = errno;
  if (err != 0) return fail(Error::from_errno(err));
  return ok();
}

}  // namespace lumivista::atomic_file
