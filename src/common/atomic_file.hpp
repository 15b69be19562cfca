// Files of the programs' own, read and written whole. `read` and `read_in`
// are the one reader every file the programs read goes through: it looks
// before it opens, takes only a regular file and stops at a cap for the
// kind of file. `write` replaces a file whole: a fresh temporary file beside
// the target, fsynced, renamed over the target and the folder synced, so
// readers never see half a file, and once `write` returns the file survives
// a power cut.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace lumivista::atomic_file {

// The next temporary name for `target` of this writer: beside it,
// ".<name>.<pid>-<n>.tmp" with a counter of the process, never ending in
// ".json". Others can foretell it: write_temp_for takes only a name that
// is free.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// What the name of a temporary file of temp_path_for's form
// (".<name>.<pid>-<n>.tmp") tells: the file name it is written for and the
// process writing it. None for any other name.
struct TempFileName {
  std::string target;
  int writer = 0;
};
std::optional<TempFileName> parse_temp_file_name(std::string_view file_name);

// At a program's start, before it writes anything there: deletes the
// temporary files of temp_path_for's form in `folder` whose writer no longer
// runs, the half files (or whole copies of a settings file) that a writer
// killed mid-write left. Only those written for one of `targets` when any are
// given. A file of this process's own id is a former process's. Gives how
// many were deleted. `writer_runs` tells whether a process runs (the
// platform's process_running: this room cannot ask the system itself).
size_t remove_orphan_temp_files(const std::filesystem::path& folder, const std::function<bool(int)>& writer_runs,
                                std::initializer_list<std::string_view> targets = {});

// Writes `bytes` to `target` through a temporary file and a rename. On failure
// the old target is left as it was and the temporary file is removed.
Status write(const std::filesystem::path& target, std::string_view bytes);
// The same for a file that holds a secret: readable and writable by its owner
// only (0600) from the moment it exists, and a file it replaces passes on its
// owner and group (keep_owner).
Status write_owner_only(const std::filesystem::path& target, std::string_view bytes);

// The two steps apart, for callers whose failures carry their own texts.
// write_temp_for writes `bytes` to a fresh temporary file for `target` and
// gives its path: created exclusively under the first free name of
// temp_path_for's form (never through a link, never a file that stood
// there), with `mode` from the moment it exists (0600 keeps a secret
// owner-only throughout). A name found taken, whatever stands there, is
// passed over and left as it is. Synced; nothing is left behind on failure.
Result<std::filesystem::path> write_temp_for(const std::filesystem::path& target, std::string_view bytes,
                                             unsigned mode = 0644);
// Gives `temp` the owner and group of `target` when that exists, so that the
// program owning a file can still read it after another user (root) replaced
// it with an owner-only one. Nothing happens when the system refuses.
void keep_owner(const std::filesystem::path& temp, const std::filesystem::path& target);
Status replace(const std::filesystem::path& temp, const std::filesystem::path& target);
// Like replace, but never over an existing entry: links the complete `temp`
// in as `target` and fails with EEXIST (`sys_errno()`) when `target` is
// there, whatever it is. `temp` stays; the caller removes it.
Status place_new(const std::filesystem::path& temp, const std::filesystem::path& target);

// Makes the entries of `folder` durable: after a rename into or out of it
// returns, a power cut may still lose the new name until the folder itself
// is synced. The folder "." when `folder` is empty.
Status sync_folder(const std::filesystem::path& folder);

// How the reader takes a link at the path's last name: followed to what it
// names, or refused (ELOOP).
enum class Links { Follow, Refuse };

// What stands at a name, told by the one look every open of the programs'
// own files takes before it opens anything there: nothing, a regular file,
// a folder, a link (only when links are refused) or anything else (a FIFO,
// a device, a socket).
enum class Standing { Nothing, File, Folder, Link, Other };
struct Look {
  Standing standing = Standing::Nothing;
  // What the system told of the entry; zero for Nothing.
  struct stat facts {};
};
// Looks at `name` in the folder open at `folder_fd` (AT_FDCWD: the working
// folder) without opening it. Links on the way are followed as any path's
// are; a link at the last name is followed to what it names, or told as a
// Link (`links`). A name that is not there is Nothing; any other failure
// (no memory, a folder on the way that cannot be searched) is an error,
// never taken for Nothing.
Result<Look> look(int folder_fd, const std::filesystem::path& name, Links links);
// The same look at `path`, taken from the working folder when relative.
Result<Look> look(const std::filesystem::path& path, Links links);
// Whether anything stands at `path` by that look (a link as itself where
// `links` refuse them); a look that could not be made is its error.
Result<bool> something_at(const std::filesystem::path& path, Links links);

// Opens `name` in the folder open at `folder_fd` (AT_FDCWD: the working
// folder) only as a regular file, for what `flags` ask (O_RDONLY, O_WRONLY
// or O_RDWR, with O_CREAT, O_APPEND or O_TRUNC). What stands there is looked
// at first, links as `links` says, and anything else is refused without
// being opened: EINVAL "일반 파일이 아님", EISDIR for a folder opened to
// write, ELOOP for a refused link. It then opens without waiting (a FIFO
// or a device swapped in meanwhile never blocks it or becomes its
// terminal) and looks again at what it opened, for an entry changed in
// between; only then is it emptied (O_TRUNC). A missing file is made with
// `mode` when `flags` hold O_CREAT. The caller closes the descriptor.
Result<int> open_regular(int folder_fd, const std::filesystem::path& name, int flags, Links links,
                         unsigned mode = 0);
// open_regular for a name its caller has looked at already: `looked` is what
// look told of `name` with the same `links`, taken in place of a second
// look. What the open holds is looked at again all the same; `opened`, when
// given, receives what the system told of it.
Result<int> open_looked(int folder_fd, const std::filesystem::path& name, const Look& looked, int flags, Links links,
                        unsigned mode = 0, struct stat* opened = nullptr);

// The one reader of whole files: every file the programs read from the data
// folder, beside the programs or from the working folder comes through it.
// The file is opened as open_regular opens it (a FIFO or a device is
// refused before it is opened, never waited on) and only a regular file is
// read. One larger than `max_bytes` is refused before anything is read, and
// one that grows past it while it is read is refused once past it; a file
// that tells no size (the system's tables under /proc) is read to its end
// within the same cap. A refusal carries EINVAL (no regular file), ELOOP
// (a refused link) or EFBIG (too large) as `sys_errno`.
Result<std::string> read(const std::filesystem::path& path, uint64_t max_bytes, Links links = Links::Follow);
// The same for `name` inside the folder open at the descriptor `folder_fd`.
Result<std::string> read_in(int folder_fd, const std::filesystem::path& name, uint64_t max_bytes, Links links);

// Caps of the reader by kind of file. Files of settings the programs keep
// (config.toml, display_settings.json, printers.json, the logon store, the
// files that hold a secret): as large as the largest answer the HTTP client
// takes whole, where the longest values in them may come from, and many
// times the largest settings body the web administration takes.
inline constexpr uint64_t kMaxSettingsFileBytes = uint64_t{64} << 20;

// Rewrites the regular file at `path` in place with `bytes`: written over
// its start, cut to their length and synced, with no temporary file. For a
// small record of a fixed size kept from its first write: rewriting the
// blocks a file holds needs no new space, so it still succeeds on a full
// disk, where `write` cannot. Not whole against a power cut in the middle
// of it, as `write` is: the reader must check what it reads. Opens as
// open_regular does (links as `links` says) and never makes the file: ENOENT
// (`sys_errno`) when it is missing.
Status rewrite_in_place(const std::filesystem::path& path, std::string_view bytes, Links links);

}  // namespace lumivista::atomic_file
