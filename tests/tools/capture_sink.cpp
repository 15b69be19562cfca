// A stand-in network printer for demos: accepts AppSocket connections on
// 127.0.0.1 and writes what each job sends into a file of its own,
// page-<n>.<kind>, numbered on from the pages already in the folder.
//   lumivista-capture-sink <folder>
// Prints the port it listens on as the first line of standard output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/help.hpp"

namespace {

std::string extension_of(const std::string& bytes) {
  if (bytes.starts_with("\x89PNG")) return "png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "jpg";
  if (bytes.starts_with("%PDF")) return "pdf";
  if (bytes.starts_with("%!")) return "ps";
  return "bin";
}

// The highest n of the folder's page-<n>.<kind> files, 0 when there is none.
int last_page_number(const std::filesystem::path& folder) {
  int last = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("page-")) continue;
    const char* first = name.data() + 5;
    const char* end = name.data() + name.size();
    int n = 0;
    auto [stop, err] = std::from_chars(first, end, n);
    if (err == std::errc() && stop != first && stop < end && *stop == '.' && n > last) last = n;
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  if (lumivista::help::asks_for_help(argc, argv)) {
    return lumivista::help::print_usage(
        "Usage: lumivista-capture-sink <folder>\n"
        "A stand-in network printer: listens on a free port of 127.0.0.1 (printed as the first\n"
        "line), writes each job it receives into <folder>/page-<n>.<kind>, numbered on from\n"
        "the pages already there, and runs until it is ended.\n"
        "  -h, --help  print this help and exit");
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(server, 16) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (int n = last_page_number(folder) + 1;; ++n) {
    int conn = ::accept(server, nullptr, nullptr);
    if (conn < 0) continue;
    std::string bytes;
    char buf[65536];
    ssize_t r;
    while ((r = ::read(conn, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(r));
    ::close(conn);
    if (bytes.empty()) continue;
    auto path = folder / ("page-" + std::to_string(n) + "." + extension_of(bytes));
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::printf("printed: %s (%zu bytes)\n", path.c_str(), bytes.size());
    std::fflush(stdout);
  }
}
