// The kiosk routes on the running server: the event stream followed by curl
// and by hundreds of raw clients, the cap on open streams, and a ticket
// posted to the site and printed by the real printer service on a pty
// serial printer with its default profile.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/http_client.hpp"
#include "config/data_dir.hpp"
#include "fakes/pty_pair.hpp"
#include "image_proc/image.hpp"
#include "platform/process.hpp"
#include "running_server.hpp"
#include "support/child_process.hpp"
#include "support/event_stream_clients.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "web_admin/kiosk_queue.hpp"

namespace lumivista::web_admin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumivista::test::ChildProcess;
using lumivista::test::EventStreamClients;
using lumivista::test::raw_http;

class KioskServer : public ::testing::Test {
 protected:
  lumivista::test::TempDir root{"lv-kiosk-server"};
  lumivista::test::ScopedEnv program_data{"ProgramData", (root / "pd").c_str()};
  lumivista::test::ScopedEnv tmpdir{"TMPDIR", (root / "tmp").c_str()};
  bool made_tmp = fs::create_directories(root / "tmp");

  static ServeOptions with_keep_alive(std::chrono::milliseconds interval) {
    ServeOptions o;
    o.host = "127.0.0.1";
    o.kiosk.keep_alive = interval;
    return o;
  }
};

std::string url(const test::RunningServer& s, std::string_view path) {
  return fmt::format("http://127.0.0.1:{}{}", s.port(), path);
}

TEST_F(KioskServer, CurlFollowsTheStream) {
  test::RunningServer server(with_keep_alive(400ms));
  ASSERT_TRUE(server.listening());
  auto curl_path = platform::find_program("curl");
  ASSERT_TRUE(curl_path) << "curl is not installed (scripts/setup installs it)";
  ChildProcess curl({curl_path->string(), "-N", "-s", "--max-time", "30", url(server, "/api/kiosk/queue/sse")}, {}, root.path(),
                    root / "curl.out");
  ASSERT_TRUE(curl.started());
  // The list at once, before any keep-alive.
  ASSERT_TRUE(curl.wait_for_output("data: []\n\n", 5s)) << curl.output();
  EXPECT_EQ(curl.output().find(":\n\n"), std::string::npos) << curl.output();
  ASSERT_TRUE(curl.wait_for_output("data: []\n\n:\n\n", 5s)) << curl.output();
  server.handle().kiosk_queue()->enqueue("cartoon", "만화", "s-1");
  ASSERT_TRUE(curl.wait_for_output(R"(data: [{"ticket":1,"session_id":"s-1")", 5s)) << curl.output();
  curl.signal(SIGTERM);
  curl.wait(5s);
}

TEST_F(KioskServer, AChangeReachesTwoHundredStreamsWithinATenthOfASecond) {
  test::RunningServer server(with_keep_alive(15s));
  ASSERT_TRUE(server.listening());
  EventStreamClients clients(server.port(), 200);
  ASSERT_TRUE(clients.wait_for_events(1, 20s));
  auto queue = server.handle().kiosk_queue();
  // The middle of five changes, so one scheduling hiccup of a loaded machine
  // does not decide.
  std::vector<std::chrono::microseconds> took;
  for (size_t round = 0; round < 5; ++round) {
    auto from = std::chrono::steady_clock::now();
    queue->enqueue("cartoon", "만화", "s");
    auto last = clients.wait_for_events(round + 2, 5s);
    ASSERT_TRUE(last) << "round " << round;
    took.push_back(std::chrono::duration_cast<std::chrono::microseconds>(*last - from));
  }
  std::sort(took.begin(), took.end());
  RecordProperty("median_us", static_cast<int>(took[2].count()));
  EXPECT_LT(took[2], 100ms) << "median " << took[2].count() << " us";
  EXPECT_NE(clients.received(199).rfind(R"([{"ticket":5,)"), std::string::npos);
}

// The status of a reply whose head has come; 0 when none came in time (or
// the connection was closed before an answer).
int head_status(test::RawConnection& c, std::chrono::milliseconds timeout) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{c.fd(), POLLIN, 0};
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
    char buf[4096];
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.size() >= 12 ? std::stoi(got.substr(9, 3)) : 0;
}

TEST_F(KioskServer, OneAddressHoldsAtMost32StreamsAndAnotherStillGetsItsChanges) {
  test::RunningServer server(with_keep_alive(15s));
  ASSERT_TRUE(server.listening());
  const std::string sse = "GET /api/kiosk/queue/sse HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<test::RawConnection>> greedy;
  for (int i = 0; i < 300; ++i) {
    greedy.push_back(std::make_unique<test::RawConnection>(server.port(), "127.0.0.2"));
    ASSERT_TRUE(greedy.back()->connected());
    greedy.back()->send(sse);
  }
  // The rest are refused (503), or shed unanswered by the newer
  // connections of their own address (64 at most).
  int streams = 0;
  for (auto& c : greedy) streams += head_status(*c, 5s) == 200 ? 1 : 0;
  EXPECT_EQ(streams, 32);

  EventStreamClients other(server.port(), 1, "/api/kiosk/queue/sse", "127.0.0.3");
  ASSERT_TRUE(other.wait_for_events(1, 5s)) << other.received(0);
  EXPECT_TRUE(other.received(0).starts_with("HTTP/1.1 200 OK\r\n")) << other.received(0);
  server.handle().kiosk_queue()->enqueue("s", "n", "id");
  ASSERT_TRUE(other.wait_for_events(2, 5s)) << other.received(0);
  EXPECT_NE(other.received(0).find(R"(data: [{"ticket":1,)"), std::string::npos);
  // The machine's own programs are not capped per address.
  EventStreamClients local(server.port(), 40);
  EXPECT_TRUE(local.wait_for_events(1, 10s));
  auto list = raw_http(server.port(), "GET", "/api/kiosk/queue");
  EXPECT_EQ(list.status, 200);
}

TEST_F(KioskServer, AStreamWhosePeerWentFreesItsPlaceAtOnce) {
  test::RunningServer server(with_keep_alive(15s));
  ASSERT_TRUE(server.listening());
  const std::string sse = "GET /api/kiosk/queue/sse HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<test::RawConnection>> open;
  for (int i = 0; i < 32; ++i) {
    open.push_back(std::make_unique<test::RawConnection>(server.port(), "127.0.0.2"));
    open.back()->send(sse);
    ASSERT_EQ(head_status(*open.back(), 5s), 200) << i;
  }
  test::RawConnection more(server.port(), "127.0.0.2");
  more.send(sse);
  EXPECT_EQ(head_status(more, 5s), 503);
  // No event is written to it, yet its place is free as soon as it goes.
  open.erase(open.begin());
  EXPECT_TRUE(lumivista::test::eventually(
      [&] {
        test::RawConnection again(server.port(), "127.0.0.2");
        again.send(sse);
        return head_status(again, 1s) == 200;
      },
      2s));
}

TEST_F(KioskServer, AStreamThatIsNotReadKeepsOnlyTheNewestEventAndStaysOpen) {
  HttpLimits limits;
  limits.progress_window = 200ms;
  ServeOptions options = with_keep_alive(15s);
  options.limits = limits;
  test::RunningServer server(options);
  ASSERT_TRUE(server.listening());
  auto queue = server.handle().kiosk_queue();
  // Events of about 12 KiB.
  const std::string name(1000, 'n');
  for (int i = 0; i < 12; ++i) queue->enqueue("s", name, "id");
  EventStreamClients reader(server.port(), 1, "/api/kiosk/queue/sse", "127.0.0.2");
  ASSERT_TRUE(reader.wait_for_events(1, 5s));
  const size_t event_bytes = reader.received(0).size();
  int fd = lumivista::test::connect_loopback(server.port(), "127.0.0.3", 4096);
  ASSERT_GE(fd, 0);
  const std::string sse = "GET /api/kiosk/queue/sse HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, sse.data(), sse.size(), MSG_NOSIGNAL);
  // 300 changes while it reads nothing, for far longer than a reply may
  // stand still.
  for (int i = 0; i < 300; ++i) queue->set_ticket_label(1, fmt::format("label-{}", i));
  std::this_thread::sleep_for(1s);
  std::string got;
  auto drain = [&] {
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 300) <= 0) return;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
  };
  drain();
  // What the kernel buffers held, and then the newest list: far fewer than
  // 300 events.
  EXPECT_LT(got.size(), 40 * event_bytes) << got.size() / event_bytes << " events";
  EXPECT_NE(got.rfind("label-299"), std::string::npos);
  // Still open: the next change comes.
  queue->set_ticket_label(1, "after");
  drain();
  EXPECT_NE(got.rfind("\"after\""), std::string::npos);
  lumivista::test::close_abruptly(fd);
}

std::string small_png() {
  auto img = image::Image::filled(16, 8, 3);
  for (size_t i = 0; i < img.data.size(); i += 7) img.data[i] = 255;
  return image::encode_png(img).value();
}

Result<nlohmann::json> post_ticket(const test::RunningServer& s, const std::string& image, std::string number) {
  http::Client client;
  auto answer = client.post_form(url(s, "/api/kiosk/ticket"),
                                 {http::FormPart::file("image", image, "ticket.png", "image/png"),
                                  http::FormPart::text("ticket_num", std::move(number))});
  if (!answer) return fail(answer.error());
  if (answer->status != 200 || !answer->body) return fail("HTTP {}", answer->status);
  return nlohmann::json::parse(*answer->body);
}

TEST_F(KioskServer, ATicketPostedTwiceIsTwoJobsWithTheUploadedBytes) {
  test::RunningServer server;
  ASSERT_TRUE(server.listening());
  const std::string png = small_png();
  auto first = post_ticket(server, png, "42");
  auto second = post_ticket(server, png, "42");
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["ok"], true);
  EXPECT_EQ(first->size(), 2u);
  std::string a = (*first)["job_id"], b = (*second)["job_id"];
  EXPECT_TRUE(a.starts_with("kiosk-ticket-42-")) << a;
  EXPECT_NE(a, b);
  fs::path pending = data_dir() / "pending";
  for (const std::string& id : {a, b}) {
    EXPECT_EQ(lumivista::test::read_file(pending / (id + ".img")), png);
    EXPECT_EQ(lumivista::test::read_file(pending / (id + ".json")),
              fmt::format(R"({{"copies":1,"density":14,"device_id":"kiosk","image_path":"{}","job_id":"{}",)"
                          R"("paper_type":"narrow","server_url":""}})",
                          (pending / (id + ".img")).string(), id));
  }
}

TEST_F(KioskServer, ATicketIsPrintedOnTheDefaultSerialPrinter) {
  lumivista::test::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << pty.error();
  fs::path serial = root / "serial";
  fs::create_directories(serial);
  // The first start's default profile prints on COM1.
  ASSERT_TRUE(pty.link_as(serial, "COM1"));
  ChildProcess printer({std::string(LUMIVISTA_BIN_DIR) + "/lumivista-printer.exe"},
                       {{"ProgramData", (root / "pd").string()},
                        {"LUMIVISTA_SERIAL_DIR", serial.string()},
                        {"NO_COLOR", "1"}},
                       root.path(), root / "printer.log");
  // Started first, it makes the default profile; a web administration that
  // came first would have written printers.json with its built-in profile,
  // disabled, and no profile would print.
  ASSERT_TRUE(printer.wait_for_output("Printer 시작: 1개 워커", 20s)) << printer.output();
  test::RunningServer server;
  ASSERT_TRUE(server.listening());

  auto reply = post_ticket(server, small_png(), "42");
  ASSERT_TRUE(reply && (*reply)["ok"] == true);
  std::string id = (*reply)["job_id"];
  ASSERT_TRUE(lumivista::test::eventually([&] { return fs::exists(data_dir() / "done" / (id + ".json")); }, 30s))
      << printer.output();
  EXPECT_TRUE(pty.received().starts_with("\x1b@")) << pty.received().size();
  // Logged once the filing is durable, a moment after the record shows in `done`.
  EXPECT_TRUE(printer.wait_for_output(fmt::format("[printer-default] 완료 [{}]", id), 10s)) << printer.output();
  printer.signal(SIGTERM);
  EXPECT_EQ(printer.wait(10s), 0);
}

}  // namespace
}  // namespace lumivista::web_admin
