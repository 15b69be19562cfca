#include "updater/replacement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "updater/file_names.hpp"

namespace lumivista::updater {

namespace {

std::string staging_name(const std::string& name) { return name + std::string(kStagingSuffix); }
std::string backup_name(const std::string& name) { return name + std::string(kBackupSuffix); }

int write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

Result<Replacement> Replacement::open(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  return Replacement(fd);
}

Replacement::Replacement(Replacement&& other) noexcept
    : dir_fd_(other.dir_fd_), names_(std::move(other.names_)), failures_(std::move(other.failures_)) {
  other.dir_fd_ = -1;
  other.names_.clear();
}

Replacement::~Replacement() {
  if (dir_fd_ < 0) return;
  discard_staged();
  ::close(dir_fd_);
}

void Replacement::record(const std::string& name, int err) {
  failures_.push_back(fmt::format("{}: {}", name, os_error_text(err)));
}

void Replacement::stage(const std::string& name, std::string_view data) {
  std::string temp = staging_name(name);
  // A staged copy of an earlier entry or a crashed run goes first; a link
  // there is removed, never followed.
  ::unlinkat(dir_fd_, temp.c_str(), 0);
  int fd = ::openat(dir_fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) {
    record(name, errno);
    return;
  }
  int err = ::fchmod(fd, 0755) != 0 ? errno : 0;
  if (!err) err = write_all(fd, data);
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (err) {
    ::unlinkat(dir_fd_, temp.c_str(), 0);
    record(name, err);
    return;
  }
  if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
}

void Replacement::discard_staged() {
  for (const auto& name : names_) ::unlinkat(dir_fd_, staging_name(name).c_str(), 0);
  names_.clear();
}

uint32_t Replacement::commit() {
  struct Swap {
    std::string name;
    bool had_original;
  };
  std::vector<Swap> done;
  bool failed = !failures_.empty();
  for (size_t i = 0; !failed && i < names_.size(); ++i) {
    const std::string& name = names_[i];
    struct stat st{};
    bool had_original = ::fstatat(dir_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (had_original && ::renameat(dir_fd_, name.c_str(), dir_fd_, backup_name(name).c_str()) != 0) {
      record(name, errno);
      failed = true;
      break;
    }
    if (::renameat(dir_fd_, staging_name(name).c_str(), dir_fd_, name.c_str()) != 0) {
      record(name, errno);
      if (had_original) ::renameat(dir_fd_, backup_name(name).c_str(), dir_fd_, name.c_str());
      failed = true;
      break;
    }
    done.push_back({name, had_original});
  }
  if (failed) {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      if (it->had_original) {
        ::renameat(dir_fd_, backup_name(it->name).c_str(), dir_fd_, it->name.c_str());
      } else {
        ::unlinkat(dir_fd_, it->name.c_str(), 0);
      }
    }
    discard_staged();
    ::fsync(dir_fd_);
    return 0;
  }
  auto count = static_cast<uint32_t>(names_.size());
  names_.clear();
  ::fsync(dir_fd_);
  return count;
}

}  // namespace lumivista::updater
