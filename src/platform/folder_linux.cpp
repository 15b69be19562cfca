// Folders on Linux: a directory descriptor and the *at calls relative to it
// with AT_SYMLINK_NOFOLLOW / O_NOFOLLOW; files below an open folder through
// openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, or openat with
// O_NOFOLLOW one name at a time on kernels without it.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/folder.hpp"
#include "common/atomic_file.hpp"
#include "platform/descriptor_calls_linux.hpp"

namespace lumivista::platform {

namespace {

using linux_calls::errno_status;
using linux_calls::write_all;

std::string c_name(std::string_view name) { return std::string(name); }

}  // namespace

Result<Folder> Folder::open(const std::filesystem::path& path) {
  int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  return Folder(fd);
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

EntryKind Folder::kind(std::string_view name) const {
  struct stat st{};
  if (::fstatat(fd_, c_name(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? EntryKind::Missing : EntryKind::Other;
  }
  return S_ISREG(st.st_mode) ? EntryKind::File : EntryKind::Other;
}

Result<std::vector<std::string>> Folder::names() const {
  int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err));
  }
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

Result<std::string> Folder::read_file(std::string_view name, uint64_t max_bytes) const {
  return atomic_file::read_in(fd_, c_name(name), max_bytes, atomic_file::Links::Refuse);
}

Status Folder::create_file(std::string_view name, std::string_view data, unsigned mode) const {
  std::string n = c_name(name);
  int fd = ::openat(fd_, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(Error::from_errno(errno));
  // The process's umask must not narrow a program file's rights.
  int err = ::fchmod(fd, mode) != 0 ? errno : 0;
  if (!err) err = write_all(fd, data);
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (err) {
    ::unlinkat(fd_, n.c_str(), 0);
    return fail(Error::from_errno(err));
  }
  return ok();
}

Status Folder::link(std::string_view existing, std::string_view new_name) const {
  return errno_status(::linkat(fd_, c_name(existing).c_str(), fd_, c_name(new_name).c_str(), 0));
}

Status Folder::rename(std::string_view from, std::string_view to) const {
  return errno_status(::renameat(fd_, c_name(from).c_str(), fd_, c_name(to).c_str()));
}

Status Folder::remove(std::string_view name) const { return errno_status(::unlinkat(fd_, c_name(name).c_str(), 0)); }

Status Folder::sync() const { return errno_status(::fsync(fd_)); }

namespace {

// Without openat2, a folder on the way to a name: opened as a folder only,
// and not for reading, one name at a time; whatever else stands there (a
// FIFO, a device) is refused before anything opens it, and a link is
// refused as no folder (ENOTDIR).
constexpr int kWayFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
std::atomic<bool> without_openat2{false};

Result<Descriptor> open_way_one_name_at_a_time(int folder, std::string_view way) {
  Descriptor at;
  while (!way.empty()) {
    auto slash = way.find('/');
    std::string name(way.substr(0, slash));
    way = slash == std::string_view::npos ? std::string_view{} : way.substr(slash + 1);
    if (name.empty()) continue;
    // What openat2 refuses as leaving the folder.
    if (name == "..") return Error::from_errno(EXDEV);
    Descriptor next(::openat(at.valid() ? at.get() : folder, name.c_str(), kWayFlags | O_NOFOLLOW));
    if (!next.valid()) return Error::from_errno(errno);
    at = std::move(next);
  }
  if (!at.valid()) return Error::from_errno(ENOENT);
  return at;
}

}  // namespace

Result<OpenFolder> OpenFolder::open(const std::filesystem::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st{};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return Error::from_errno(errno);
  return OpenFolder(std::move(fd), st.st_dev, st.st_ino);
}

bool OpenFolder::still_at(const std::filesystem::path& path) const {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

namespace {

// What the look told of the last name, for a name that is no regular file.
std::optional<Error> no_file(atomic_file::Standing standing) {
  switch (standing) {
    case atomic_file::Standing::File: return std::nullopt;
    case atomic_file::Standing::Nothing: return Error::from_errno(ENOENT);
    case atomic_file::Standing::Folder: return Error::from_errno(EISDIR);
    case atomic_file::Standing::Link: return Error::from_errno(ELOOP);
    default: return Error::from_errno(EINVAL, "일반 파일이 아님");
  }
}

// With openat2, the cheapest safe form: the whole path looked at first (a
// look opens nothing, whatever it passes on the way; a link it passes is
// refused by the open), then the file opened
// beneath the folder with no link followed and without waiting, and looked
// at again for an entry changed in between. ENOSYS: no openat2 here.
Result<OpenFolder::Opened> open_beneath(int folder, std::string_view relative) {
  const std::string path(relative);
  // What openat2 refuses as leaving the folder, refused before the look
  // goes there.
  for (std::string_view rest = relative; !rest.empty();) {
    const size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return Error::from_errno(EXDEV);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  }
  auto looked = atomic_file::look(folder, path, atomic_file::Links::Refuse);
  if (!looked) return std::move(looked.error());
  if (auto refused = no_file(looked->standing)) return std::move(*refused);
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  Descriptor fd(static_cast<int>(::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how)));
  if (!fd.valid()) return Error::from_errno(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return Error::from_errno(EINVAL, "일반 파일이 아님");
  return OpenFolder::Opened{std::move(fd), linux_calls::facts_of(st)};
}

}  // namespace

Result<OpenFolder::Opened> OpenFolder::open_below(std::string_view relative) const {
  if (!without_openat2) {
    auto opened = open_beneath(fd_.get(), relative);
    if (opened || opened.error().sys_errno() != ENOSYS) return opened;
    without_openat2 = true;
  }
  const size_t slash = relative.rfind('/');
  const std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
  if (name.empty()) return Error::from_errno(ENOENT);
  if (name == "..") return Error::from_errno(EXDEV);
  Descriptor way;
  if (slash != std::string_view::npos) {
    auto opened = open_way_one_name_at_a_time(fd_.get(), relative.substr(0, slash));
    if (!opened) return std::move(opened.error());
    way = std::move(*opened);
  }
  const int at = way.valid() ? way.get() : fd_.get();
  auto looked = atomic_file::look(at, name, atomic_file::Links::Refuse);
  if (!looked) return std::move(looked.error());
  if (auto refused = no_file(looked->standing)) return std::move(*refused);
  struct stat st{};
  auto fd = atomic_file::open_looked(at, name, *looked, O_RDONLY, atomic_file::Links::Refuse, 0, &st);
  if (!fd) return std::move(fd.error());
  return Opened{Descriptor(*fd), linux_calls::facts_of(st)};
}

}  // namespace lumivista::platform
