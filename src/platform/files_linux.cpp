// Files by path on Linux: stat, lstat and fstat, open with O_CREAT and the
// O_EXCL / O_TRUNC / O_APPEND / O_NOFOLLOW the step needs (a file that may
// be there already through the one opener of regular files), rename,
// unlink and rmdir.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"
#include "common/atomic_file.hpp"
#include "platform/descriptor_calls_linux.hpp"

namespace lumivista::platform {

namespace {

using linux_calls::errno_status;
using linux_calls::facts_of;
using linux_calls::write_all;

// Takes the result of a stat call made just before. errno is read here, so nothing that may change
// it can come between the two; st is read only when rc is 0.
Result<EntryFacts> facts_or_errno(int rc, const struct stat& st) {
  if (rc != 0) return fail(Error::from_errno(errno));
  return facts_of(st);
}

}  // namespace

Result<EntryFacts> entry_facts(const std::filesystem::path& path) {
  struct stat st{};
  int rc = ::lstat(path.c_str(), &st);
  return facts_or_errno(rc, st);
}

Result<EntryFacts> target_facts(const std::filesystem::path& path) {
  struct stat st{};
  int rc = ::stat(path.c_str(), &st);
  return facts_or_errno(rc, st);
}

Result<EntryFacts> open_file_facts(const Descriptor& file) {
  struct stat st{};
  int rc = ::fstat(file.get(), &st);
  return facts_or_errno(rc, st);
}

uint32_t current_user_id() { return static_cast<uint32_t>(::geteuid()); }

// access checks with the real user id, not the effective one current_user_id gives; a folder with
// search permission passes too.
bool may_execute(const std::filesystem::path& path) { return ::access(path.c_str(), X_OK) == 0; }

Status create_folder(const std::filesystem::path& path, unsigned permissions) {
  return errno_status(::mkdir(path.c_str(), static_cast<mode_t>(permissions)));
}

Status write_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned permissions) {
  // O_EXCL fails on any existing entry, so the unlink below is reached only after this call has
  // made the file itself.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(permissions));
  if (fd < 0) return fail(Error::from_errno(errno));
  int err = write_all(fd, bytes);
  // close may be the first to report a failed write, so it counts as a failure too, but an earlier
  // write error is kept over it.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    // Uses the saved err, since unlink may have changed errno by now.
    return fail(Error::from_errno(err));
  }
  return ok();
}

Status create_or_empty_file(const std::filesystem::path& path, unsigned permissions, LastLink last_link) {
  // O_TRUNC empties the file as it is opened, so nothing is left to do but close it.
  auto fd = atomic_file::open_regular(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC,
                                      last_link == LastLink::Refuse ? atomic_file::Links::Refuse
                                                                    : atomic_file::Links::Follow,
                                      permissions);
  if (!fd) return fail(std::move(fd.error()));
  ::close(*fd);
  return ok();
}

Status append_to_file(const std::filesystem::path& path, std::string_view bytes, unsigned permissions,
                      bool empty_first) {
  // With O_APPEND the system moves to the current end at each write, so lines from several writers
  // do not overwrite each other on a local disk.
  int flags = O_WRONLY | O_CREAT | O_APPEND;
  // The emptying happens in the open, before the write: if the write then fails, the old content
  // is already gone.
  if (empty_first) flags |= O_TRUNC;
  auto fd = atomic_file::open_regular(AT_FDCWD, path, flags, atomic_file::Links::Follow, permissions);
  if (!fd) return fail(std::move(fd.error()));
  // write_all returns the error number itself, so the close that follows cannot disturb it.
  int err = write_all(*fd, bytes);
  ::close(*fd);
  if (err != 0) return fail(Error::from_errno(err));
  return ok();
}

Status rename_entry(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Both paths must be on one file system, else rename fails with EXDEV; nothing is copied
  // instead.
  return errno_status(::rename(from.c_str(), to.c_str()));
}

// Only the name goes: other hard links and open descriptors keep the content.
Status remove_file(const std::filesystem::path& path) { return errno_status(::unlink(path.c_str())); }

Status remove_empty_folder(const std::filesystem::path& path) { return errno_status(::rmdir(path.c_str())); }

}  // namespace lumivista::platform
