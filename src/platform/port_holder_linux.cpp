/*
 * Traces a port to the processes behind it in two steps: the kernel's socket tables give the
 * inodes of the sockets listening on it, then the descriptor links under /proc/<pid>/fd are
 * searched for those inodes. Killing signals what that search finds and passes on its error. The
 * test for a free port uses neither step and simply tries to bind and listen.
 */
#include "platform/port_holder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "common/atomic_file.hpp"

namespace lumivista::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kListenState = "0A";
// The system's socket tables tell no size and grow with the sockets open: a
// line of some 150 bytes each, far fewer than this allows.
constexpr uint64_t kMaxSocketTableBytes = uint64_t{1} << 30;

// The whole text must be hexadecimal: "1F90" gives 8080, while "1F9x" and an empty text are
// refused.
bool hex_value(std::string_view text, uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::vector<uint64_t> listening_socket_inodes(std::string_view table, uint16_t port) {
  std::vector<uint64_t> inodes;
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (state != kListenState) continue;
    auto colon = local.rfind(':');
    uint64_t local_port = 0, node = 0;
    if (colon == std::string::npos || !hex_value(std::string_view(local).substr(colon + 1), local_port)) continue;
    if (local_port != port) continue;
    // The inode is decimal, unlike the port. Zero is left out, so a link whose number cannot be
    // parsed, which stays 0 in find_port_listeners, matches nothing.
    auto [end, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), node);
    if (ec == std::errc() && end == inode.data() + inode.size() && node != 0) inodes.push_back(node);
  }
  return inodes;
}

Result<std::vector<pid_t>> find_port_listeners(uint16_t port) {
  std::set<uint64_t> inodes;
  bool any_table = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = atomic_file::read(table, kMaxSocketTableBytes);
    // One readable table is enough, as on a system without IPv6.
    if (!text) continue;
    any_table = true;
    for (uint64_t inode : listening_socket_inodes(*text, port)) inodes.insert(inode);
  }
  if (!any_table) return Error("/proc/net/tcp 읽기 실패");
  std::vector<pid_t> pids;
  if (inodes.empty()) return pids;

  const pid_t self = ::getpid();
  const uid_t uid = ::geteuid();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    auto [end, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (perr != std::errc() || end != name.data() + name.size() || pid == self) continue;
    struct stat st{};
    // A process that ended since the listing fails stat and is passed over like another user's.
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(entry.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (link_ec || !target.starts_with("socket:[") || !target.ends_with(']')) continue;
      uint64_t inode = 0;
      // Skips the eight characters of "socket:[" and the closing bracket: "socket:[12345]" gives
      // 12345.
      std::from_chars(target.data() + 8, target.data() + target.size() - 1, inode);
      if (inodes.contains(inode)) {
        pids.push_back(pid);
        // One match settles it, so a process holding several of the sockets is listed once.
        break;
      }
    }
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

Result<std::vector<pid_t>> kill_port_listeners(uint16_t port) {
  auto pids = find_port_listeners(port);
  if (!pids) return pids;
  std::vector<pid_t> killed;
  for (pid_t pid : *pids) {
    // A process that is already gone is left out of the result. The signal is only sent, not
    // waited for, so the port may still be held for a moment after the return.
    if (::kill(pid, SIGKILL) == 0) killed.push_back(pid);
  }
  return killed;
}

bool tcp_port_is_free(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return free;
}

}  // namespace lumivista::platform
