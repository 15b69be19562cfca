// A stand-in network printer for demos: accepts AppSocket connections on
// 127.0.0.1 and writes what each job sends into a file of its own.
//   lumivista-capture-sink <folder>
// Prints the port it listens on as the first line of standard output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string extension_of(const std::string& bytes) {
  if (bytes.starts_with("\x89PNG")) return "png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "jpg";
  if (bytes.starts_with("%PDF")) return "pdf";
  if (bytes.starts_with("%!")) return "ps";
  return "bin";
}

}  // namespace

int main(int argc, char** argv) {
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
  for (int n = 1;; ++n) {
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
