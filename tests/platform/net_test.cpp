// Non-blocking TCP on loopback: a busy port stays busy, the peer's address
// comes with the connection, readiness and wake-ups reach the waiting
// thread, and a file range goes out from the kernel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/net.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::platform {
namespace {

using namespace std::chrono_literals;

// Loops because a stream may hand over the bytes in pieces. The result is shorter than n if the
// peer closes or recv fails, and may be longer, as each recv takes up to 256 bytes whatever is
// still wanted.
std::string read_all(int fd, size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

TEST(Net, ABusyPortIsRefusedAndConnectionsComeWithTheirAddress) {
  // Port 0 lets the kernel pick a free port, which bound_port then reads back, so no fixed number
  // can clash with another program.
  auto listener = listen_tcp("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().full();
  const uint16_t port = bound_port(*listener);
  ASSERT_NE(port, 0);
  EXPECT_FALSE(listen_tcp("127.0.0.1", port)) << "no shared port";
  EXPECT_FALSE(listen_tcp("no address", 0));

  auto none = accept_connection(*listener);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "nobody waits: no blocking";

  ReadinessSet set;
  ASSERT_TRUE(set.valid());
  ASSERT_TRUE(set.add_listener(*listener, 7));
  int client = lumivista::test::connect_loopback(port, "127.0.0.2");
  ASSERT_GE(client, 0);
  ReadinessSet::Event events[4];
  ASSERT_EQ(set.wait(events, 5000ms), 1u);
  EXPECT_EQ(events[0].token, 7u);
  auto got = accept_connection(*listener);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(ipv4_text((*got)->address), "127.0.0.2");
  EXPECT_EQ(parse_ipv4("127.0.0.2"), (*got)->address);

  Descriptor& conn = (*got)->socket;
  ASSERT_TRUE(set.add_connection(conn, 9));
  ASSERT_EQ(::send(client, "ping", 4, 0), 4);
  // A wait may end with no event, or with one that does not say readable, so up to ten rounds of
  // one second are tried before the test gives up.
  bool readable = false;
  for (int i = 0; i < 10 && !readable; ++i) {
    size_t n = set.wait(events, 1000ms);
    for (size_t k = 0; k < n; ++k) readable = readable || (events[k].token == 9 && events[k].readable);
  }
  EXPECT_TRUE(readable);
  char buf[16];
  auto io = receive(conn, buf, sizeof buf);
  EXPECT_EQ(io.kind, Io::Kind::Done);
  EXPECT_EQ(std::string(buf, io.bytes), "ping");
  // The first receive took all four bytes; an empty but open connection must say WouldBlock and
  // neither block nor look closed.
  EXPECT_EQ(receive(conn, buf, sizeof buf).kind, Io::Kind::WouldBlock);

  lumivista::test::TempDir dir;
  lumivista::test::write_file(dir / "f.bin", "0123456789");
  Descriptor file(::open((dir / "f.bin").c_str(), O_RDONLY | O_CLOEXEC));
  std::string_view head[] = {"head:", ""};
  EXPECT_EQ(send(conn, head, true).bytes, 5u);
  // Offset 3 and length 4 of "0123456789" give "3456". After the 5 bytes of "head:" the client is
  // due 9 bytes in all, the count read_all waits for.
  EXPECT_EQ(send_file(conn, file.get(), 3, 4).bytes, 4u);
  EXPECT_EQ(read_all(client, 9), "head:3456");
  ::close(client);
  {
    // A file sent to a peer that is gone fails; it does not end the process.
    QuietBrokenPipes quiet;
    Io sent;
    // The first sends after the client's close can still succeed, because the kernel takes the
    // data before it learns that the peer is gone. The loop goes on until the failure arrives, at
    // most 100 times.
    for (int i = 0; i < 100 && sent.kind != Io::Kind::Closed; ++i) sent = send_file(conn, file.get(), 0, 10);
    EXPECT_EQ(sent.kind, Io::Kind::Closed);
  }
  bool hung_up = false;
  for (int i = 0; i < 10 && !hung_up; ++i) {
    size_t n = set.wait(events, 1000ms);
    for (size_t k = 0; k < n; ++k) hung_up = hung_up || (events[k].token == 9 && events[k].hung_up);
  }
  EXPECT_TRUE(hung_up);
}

TEST(Net, AWakerWakesTheWaitingThreadUntilCleared) {
  ReadinessSet set;
  Waker waker;
  ASSERT_TRUE(set.add_waker(waker.fd(), 3));
  ReadinessSet::Event events[2];
  EXPECT_EQ(set.wait(events, 0ms), 0u);
  std::thread other([&] { waker.wake(); });
  // The wake may come before or after this wait begins; both orders must give the one event.
  EXPECT_EQ(set.wait(events, 5000ms), 1u);
  EXPECT_EQ(events[0].token, 3u);
  other.join();
  // Cleared only after the join, so that the other thread has no wake left to give and the last
  // wait must find nothing.
  waker.clear();
  EXPECT_EQ(set.wait(events, 0ms), 0u);
}

}  // namespace
}  // namespace lumivista::platform
