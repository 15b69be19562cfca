#include "platform/lock_path_linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "platform/held_locks_linux.hpp"
#include "platform/program_lock.hpp"

namespace lumivista::platform::program_locks {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "lumivista::platform::program_lock";
// A lock path that keeps changing while it is mended is given up on.
constexpr int kMendTries = 3;

struct flock whole_file(short type) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

}  // namespace

bool usable_image(std::string_view image) {
  return !image.empty() && image != "." && image != ".." && image.find('/') == std::string_view::npos &&
         image.find('\0') == std::string_view::npos;
}

fs::path run_lock_path(std::string_view image) { return program_lock_folder() / fmt::format("{}.lock", image); }
fs::path start_lock_path(std::string_view image) {
  return program_lock_folder() / fmt::format("{}.start.lock", image);
}

std::optional<pid_t> holder_of(int fd) {
  struct flock fl = whole_file(F_WRLCK);
  if (::fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return std::nullopt;
  return fl.l_pid;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool lock_file_itself(const fs::path& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  if (auto ours = HeldLocks::here().path_of(st)) return *ours == path;
  return st.st_nlink == 1;
}

void let_go_of(Descriptor file) {
  struct stat st{};
  if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && HeldLocks::here().path_of(st)) (void)file.release();
}

Result<Descriptor> open_lock_folder(Make make) {
  const fs::path folder = program_lock_folder();
  for (bool made = false;; made = true) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return Descriptor(fd);
    const int err = errno;
    if (err == ENOTDIR) {
      return Error::from_errno(err).add_context(fmt::format("잠금 폴더가 폴더가 아님: {}", folder.string()));
    }
    if (err != ENOENT || make == Make::None || made) {
      return Error::from_errno(err).add_context(fmt::format("잠금 폴더 열기 실패: {}", folder.string()));
    }
    std::error_code ec;
    if (make == Make::All) {
      fs::create_directories(folder, ec);
    } else if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      ec = std::error_code(errno, std::generic_category());
    }
    if (ec) {
      return Error::from_error_code(ec).add_context(fmt::format("잠금 폴더 만들기 실패: {}", folder.string()));
    }
  }
}

Result<Standing> standing(int dir, const fs::path& path, struct stat* found) {
  auto looked = atomic_file::look(dir, path.filename(), atomic_file::Links::Refuse);
  if (!looked) return looked.error().add_context(fmt::format("잠금 파일 확인 실패: {}", path.string()));
  if (looked->standing == atomic_file::Standing::Nothing) return Standing::Nothing;
  if (found) *found = looked->facts;
  switch (looked->standing) {
    case atomic_file::Standing::File:
      return lock_file_itself(path, looked->facts) ? Standing::File : Standing::Linked;
    case atomic_file::Standing::Folder:
      return Standing::Folder;
    default:
      return Standing::Other;
  }
}

namespace {

bool run_lock_name(std::string_view name) { return name.ends_with(".lock") && !name.ends_with(".start.lock"); }

// The names in the folder `dir` of the file `st` that are run locks', but
// `first`, which comes first, and the one this process holds it by.
std::vector<std::string> run_lock_names_of(int dir, const struct stat& st, const std::string& first) {
  std::vector<std::string> names{first};
  Descriptor listed(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* entries = listed.get() >= 0 ? ::fdopendir(listed.get()) : nullptr;
  if (!entries) return names;
  (void)listed.release();
  const auto ours = HeldLocks::here().path_of(st);
  while (const dirent* entry = ::readdir(entries)) {
    if (!run_lock_name(entry->d_name) || entry->d_name == first || (ours && ours->filename() == entry->d_name)) {
      continue;
    }
    auto there = atomic_file::look(dir, entry->d_name, atomic_file::Links::Refuse);
    if (there && there->standing == atomic_file::Standing::File && same_file(there->facts, st)) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(entries);
  return names;
}

// What stands at `path` and is no lock file goes, unless it is a folder
// with content (an error then), under the flock on the folder `dir`. Of a
// regular file only names go (as `names` says); it stays under the others.
Status mend(int dir, const fs::path& path, Names names) {
  while (::flock(dir, LOCK_EX) != 0) {
    if (errno != EINTR) return Error::from_errno(errno).add_context("잠금 폴더 잠금 실패");
  }
  Status mended = [&]() -> Status {
    struct stat st{};
    auto now = standing(dir, path, &st);
    if (!now) return now.error();
    if (*now == Standing::Nothing || *now == Standing::File) return {};
    if (*now == Standing::Linked) {
      const std::string here = path.filename().string();
      const auto gone = names == Names::AllRunLocks ? run_lock_names_of(dir, st, here) : std::vector{here};
      for (const auto& name : gone) {
        const fs::path named = path.parent_path() / name;
        if (::unlinkat(dir, name.c_str(), 0) != 0) {
          if (errno == ENOENT) continue;
          return Error::from_errno(errno).add_context(fmt::format("잠금 파일 자리 정리 실패: {}", named.string()));
        }
        log::info(kLog, "잠금 파일 자리에 있던 다른 이름도 있는 파일의 이름 치움: {}", named.string());
      }
      return {};
    }
    const bool folder = *now == Standing::Folder;
    if (::unlinkat(dir, path.filename().c_str(), folder ? AT_REMOVEDIR : 0) != 0) {
      if (folder && (errno == ENOTEMPTY || errno == EEXIST)) {
        return Error(fmt::format("잠금 파일 자리에 내용이 있는 폴더가 있음: {}", path.string()));
      }
      return Error::from_errno(errno).add_context(fmt::format("잠금 파일 자리 정리 실패: {}", path.string()));
    }
    log::info(kLog, "잠금 파일 자리에 있던 {} 치움: {}", folder ? "빈 폴더" : "파일이 아닌 것", path.string());
    return {};
  }();
  ::flock(dir, LOCK_UN);
  return mended;
}

}  // namespace

Result<Descriptor> open_lock_file(int dir, const fs::path& path, Names names) {
  for (int tries = 0; tries < kMendTries; ++tries) {
    atomic_file::Look looked;
    auto now = standing(dir, path, &looked.facts);
    if (!now) return now.error();
    if (*now != Standing::Nothing && *now != Standing::File) {
      if (auto mended = mend(dir, path, names); !mended) return mended.error();
      continue;
    }
    // Opened on what the look told, without a second look.
    looked.standing = *now == Standing::File ? atomic_file::Standing::File : atomic_file::Standing::Nothing;
    struct stat st{};
    auto opened = atomic_file::open_looked(dir, path.filename(), looked, O_RDWR | O_CREAT,
                                           atomic_file::Links::Refuse, 0600, &st);
    if (!opened) {
      // Something else came in between: looked at again.
      const int err = opened.error().sys_errno();
      if (err == ELOOP || err == EISDIR || err == ENXIO || err == EINVAL) continue;
      return opened.error().add_context(fmt::format("잠금 파일 열기 실패: {}", path.string()));
    }
    Descriptor file(*opened);
    if (lock_file_itself(path, st)) return file;
    // Something else came in between: looked at again.
    let_go_of(std::move(file));
  }
  return Error(fmt::format("잠금 파일 자리가 계속 바뀜: {}", path.string()));
}

Result<Descriptor> open_lock_file(const fs::path& path, Names names, Make make) {
  auto dir = open_lock_folder(make);
  if (!dir) return dir.error();
  return open_lock_file(dir->get(), path, names);
}

Result<Taken> take_run_lock(const fs::path& path, Names names, Make make) {
  for (;;) {
    auto file = open_lock_file(path, names, make);
    if (!file) return file.error();
    struct flock fl = whole_file(F_WRLCK);
    if (::fcntl(file->get(), F_SETLK, &fl) == 0) return Taken{std::move(*file), std::nullopt};
    if (errno == EINTR) continue;
    if (errno != EACCES && errno != EAGAIN) {
      return Error::from_errno(errno).add_context(fmt::format("잠금 실패: {}", path.string()));
    }
    // Held: by whom, unless it was let go in between.
    if (auto other = holder_of(file->get())) return Taken{Descriptor(), other};
  }
}

namespace {

// A start lock that cannot be taken stays so until someone mends its path,
// and supervisors look every few seconds: said when it begins and when it
// ends, not on every look.
log::LastingStates& start_lock_states() {
  static auto* states = new log::LastingStates();
  return *states;
}

}  // namespace

void warn_no_start_lock(std::string_view image, const Error& error) {
  if (start_lock_states().holds(std::string(image), error.full())) {
    log::warn(kLog, "{} 시작 잠금을 잡지 못함: {}", image, error.full());
  }
}

void start_lock_serves(std::string_view image) {
  if (start_lock_states().over(std::string(image))) log::info(kLog, "{} 시작 잠금 다시 잡음", image);
}

Result<std::optional<StartHeld>> take_start_lock(std::string_view image, bool wait) {
  if (!usable_image(image)) return Error("잠금 이름이 올바르지 않음");
  const fs::path path = start_lock_path(image);
  // Start locks have nobody who would take a name of theirs again: of a
  // file with more than one name only the name at this path goes.
  auto file = open_lock_file(path, Names::AtThePath);
  if (!file) return file.error();
  const int fd = file->release();
  auto lock = lock_descriptor_exclusive(fd, wait);
  if (!lock) return lock.error();
  if (!*lock) return std::optional<StartHeld>{};
  return std::optional<StartHeld>(StartHeld{std::move(**lock), HeldLocks::here().note_start_lock(path, fd)});
}

}  // namespace lumivista::platform::program_locks
