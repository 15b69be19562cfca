// Operator authentication: the token gate, the origin check, the token set,
// the login lock-out and the login handler, called directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "config/data_dir.hpp"
#include "config/operator_pin.hpp"
#include "support/temp_dir.hpp"
#include "web_admin/auth.hpp"
#include "web_admin/handlers.hpp"
#include "web_admin/kiosk_queue.hpp"
#include "web_admin/peers.hpp"
#include "web_admin/reply_support.hpp"
#include "web_admin/router.hpp"
#include "web_admin/running_server.hpp"

namespace lumivista::web_admin {
namespace {

using namespace std::chrono_literals;
using test::request;

// Drives the admin router, the token set and the login guard in-process, with a fake clock in
// place of waiting. make_state builds a state with its own tokens and counters, and login sends a
// PIN through a new router over that state, so what one login changes is seen by the next.
// ProgramData points into the temp folder, where the operator PIN is kept. The last test needs
// real concurrency and talks to a running server over sockets instead.
class WebAdminAuth : public ::testing::Test {
 protected:
  // Tokens and the login guard sit behind shared pointers, so copies of one state share them,
  // while a second call starts with no tokens and no failures.
  WebAdminState make_state() {
    WebAdminState s;
    s.tokens = std::make_shared<TokenSet>(clock);
    s.login_guard = std::make_shared<LoginGuard>(clock);
    s.kiosk_queue = KioskQueue::create().value();
    s.printer_store = std::make_shared<SharedPrinterStore>();
    s.printer_store->store.path = root / "printers.json";
    s.processes = std::make_shared<WatchedProcessList>();
    // The built-in addresses: no case here reaches a peer, but the kiosk
    // reads name them.
    s.peers = Peers::from_config(Config{});
    return s;
  }
  // Building the router anew is harmless because the counters live in the state. The address is
  // set by hand, as no socket supplies one; the lock-out counts by it.
  Reply login(const WebAdminState& s, const nlohmann::json& body, std::string address = "10.0.0.5") {
    Request req = request("POST", "/api/auth", {{"Content-Type", "application/json"}}, body.dump());
    req.remote_addr = std::move(address);
    Router router = build_admin_router(s, (root / "albums").string());
    return router.handle(req);
  }
  static nlohmann::json json_of(const Reply& r) { return nlohmann::json::parse(r.body); }

  // Declared before program_data, whose value is a path below it.
  lumivista::test::TempDir root{"lv-auth"};
  lumivista::test::ScopedEnv program_data{"ProgramData", (root / "pd").c_str()};
  FakeClock clock;
};

// The status shows how far a request got. 401 comes from the gate, while 400, 404, 405 and 415
// mean it was let through and the routes answered. The 415 rows are requests that got as far as
// the content type check, since none of them sends a Content-Type.
TEST_F(WebAdminAuth, GateTable) {
  WebAdminState state = make_state();
  Router router = build_admin_router(state, (root / "albums").string());
  const std::string token = state.tokens->issue().value();
  std::string upper = token;
  // The token is lower-case hex, so this differs from it in case alone and must be refused.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  enum Token { None, Valid, Upper, Longer, Lowercase, WrongFirst, NonAscii };
  struct Case {
    const char* method;
    const char* target;
    Token token;
    int status;
  };
  const Case cases[] = {
      // Outside /api/: open.
      {"GET", "/", None, 200},
      {"GET", "/admin", None, 200},
      {"GET", "/api", None, 404},
      {"GET", "/API/settings", None, 404},
      {"GET", "/albums/x", None, 404},
      // The login is open to every method; its route decides.
      {"POST", "/api/auth", None, 415},
      {"GET", "/api/auth", None, 405},
      // Reads that stay open.
      {"GET", "/api/printers", None, 200},
      {"HEAD", "/api/printers", None, 200},
      {"GET", "/api/windows-printers", None, 200},
      {"GET", "/api/processes", None, 200},
      // Their state-changing forms need the token.
      {"POST", "/api/printers", None, 401},
      {"POST", "/api/printers", Valid, 415},
      {"PUT", "/api/printers/abc", None, 401},
      {"POST", "/api/processes/printer/stop", None, 401},
      {"POST", "/api/processes/printer/restart", Valid, 200},
      {"GET", "/api/processes/x", None, 401},
      {"POST", "/api/operator/set-printer", None, 401},
      {"POST", "/api/system/shutdown", None, 401},
      {"POST", "/api/system/restart-os", None, 401},
      {"GET", "/api/push-config", None, 401},
      {"POST", "/api/push-config", None, 401},
      // The kiosk page's routes stay open, but the album location's change.
      {"GET", "/api/kiosk/album-location", None, 200},
      {"POST", "/api/kiosk/album-location", None, 401},
      {"POST", "/api/kiosk/capture", None, 400},  // through the gate to the form reader
      {"GET", "/api/kiosk/queue/sse", None, 200},
      {"GET", "/api/kiosk/styles-config", None, 404},
      {"POST", "/api/kiosk/styles-config", None, 404},
      {"GET", "/api/kiosk-x", None, 404},
      {"GET", "/api/kiosk/../settings", None, 404},
      // Everything else under /api/, with a route or without.
      {"GET", "/api/settings", None, 401},
      {"GET", "/api/settings?x=1", None, 401},
      {"GET", "/api/settings/", None, 401},
      {"GET", "/api/settings/", Valid, 404},
      {"PATCH", "/api/settings", None, 401},
      {"GET", "/api/settings", Valid, 200},
      {"GET", "/api/settings", Lowercase, 200},  // header names fold, values do not
      {"GET", "/api/settings", Upper, 401},
      {"GET", "/api/settings", Longer, 401},
      {"GET", "/api/settings", WrongFirst, 401},
      {"GET", "/api/settings", NonAscii, 401},
      {"GET", "/api/nothing", None, 401},
  };
  for (const auto& c : cases) {
    Headers h;
    switch (c.token) {
      case None:
        break;
      case Valid:
        h.add("X-Auth-Token", token);
        break;
      case Upper:
        h.add("X-Auth-Token", upper);
        break;
      case Longer:
        // Refused only if the whole value is compared; a check of the first 16 characters would
        // let it in.
        h.add("X-Auth-Token", token + "0");
        break;
      case Lowercase:
        h.add("x-auth-token", token);
        break;
      case WrongFirst:
        // With two headers of the same name the first one counts, so the valid token behind it
        // does not help.
        h.add("X-Auth-Token", "0000000000000000");
        h.add("X-Auth-Token", token);
        break;
      case NonAscii:
        h.add("X-Auth-Token", token + "\xc3\xa9");
        break;
    }
    SCOPED_TRACE(fmt::format("{} {} token={}", c.method, c.target, static_cast<int>(c.token)));
    Request req = request(c.method, c.target, h);
    Reply r = router.handle(req);
    EXPECT_EQ(r.status, c.status);
    // A refusal says nothing beyond its status: no body, and no header that would make a browser
    // ask for credentials.
    if (r.status == 401) {
      EXPECT_TRUE(r.body.empty());
      EXPECT_TRUE(r.headers.items().empty());
    }
  }
}

TEST_F(WebAdminAuth, RefusalNamesThePathWithoutItsQueryAndEscaped) {
  Router router = build_admin_router(make_state(), (root / "albums").string());
  // Started once the router is built, so the exact list below holds the two refusals and nothing
  // from the setup.
  log::Capture capture;
  Request a = request("GET", "/api/settings?pin=1234");
  // "%0A" stays undecoded and so cannot start a new log line. The raw escape byte is written out
  // as the text \x1b and cannot colour a terminal.
  Request b = request("GET", "/api/x%0A\x1b[31mfake");
  router.handle(a);
  router.handle(b);
  EXPECT_EQ(capture.messages(log::Level::Warn),
            (std::vector<std::string>{"인증 실패: /api/settings", "인증 실패: /api/x%0A\\x1b[31mfake"}));
}

TEST_F(WebAdminAuth, StateChangesFromAnotherOriginAreRefused) {
  Router router = build_admin_router(make_state(), (root / "albums").string());
  struct Case {
    const char* method;
    const char* origin;  // null: no Origin header
    int status;
  };
  const Case cases[] = {
      {"POST", nullptr, 415},
      {"POST", "http://127.0.0.1:18099", 415},
      {"POST", "http://evil.example", 403},
      {"POST", "null", 403},
      {"POST", "https://127.0.0.1:18099", 403},
      {"POST", "http://127.0.0.1:18099/", 403},
      {"GET", "http://evil.example", 405},  // reads are not refused
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.origin ? c.origin : "-"));
    Headers h{{"Host", "127.0.0.1:18099"}};
    if (c.origin) h.add("Origin", c.origin);
    Request req = request(c.method, "/api/auth", h);
    Reply r = router.handle(req);
    EXPECT_EQ(r.status, c.status);
    // Holds for accepted requests too: no answer invites another origin to read it.
    EXPECT_FALSE(r.headers.has("Access-Control-Allow-Origin"));
  }
}

TEST_F(WebAdminAuth, TokensAreRandomExpireWhenUnusedAndAreCapped) {
  TokenSet tokens(clock);
  const std::string first = tokens.issue().value();
  const std::string second = tokens.issue().value();
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{16}"))) << first;
  EXPECT_NE(first, second);

  // Both tokens are issued at hour 0. The first is used at hour 11, so at hour 13 it has been idle
  // for 2 hours and the second for 13. The idle limit thus lies between 11 and 13 hours, and
  // counts from the last use.
  clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(11h));
  EXPECT_TRUE(tokens.check(first));  // a use keeps it
  clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(2h));
  EXPECT_TRUE(tokens.check(first));
  EXPECT_FALSE(tokens.check(second));  // unused for 13 hours
  // The expired token is gone from the set, not merely refused.
  EXPECT_EQ(tokens.size(), 1u);

  // Starts at 1 because the first token is still held, so the set ends exactly full.
  for (size_t i = 1; i < TokenSet::kMaxTokens; ++i) ASSERT_TRUE(tokens.issue());
  EXPECT_EQ(tokens.size(), TokenSet::kMaxTokens);
  EXPECT_TRUE(tokens.check(first));
  // One token above the cap pushes out the oldest instead of failing. The clock stands still here,
  // so the check just before does not save the first token.
  const std::string newest = tokens.issue().value();
  EXPECT_EQ(tokens.size(), TokenSet::kMaxTokens);
  EXPECT_FALSE(tokens.check(first)) << "the oldest goes";
  EXPECT_TRUE(tokens.check(newest));
}

TEST_F(WebAdminAuth, LockOutPerAddressAndForEveryone) {
  LoginGuard guard(clock);
  // The attempt must be granted before it can fail, so this helper also asserts that the address
  // was not locked yet.
  auto wrong = [&](const std::string& address) {
    auto attempt = guard.begin(address);
    ASSERT_TRUE(attempt) << address;
    attempt->failed();
  };
  // Four wrong PINs leave the address open and the fifth locks it. Another address is not
  // affected, and the lock is over once 300 seconds have passed.
  for (int i = 0; i < 4; ++i) wrong("10.0.0.1");
  EXPECT_FALSE(guard.locked("10.0.0.1"));
  wrong("10.0.0.1");
  EXPECT_TRUE(guard.locked("10.0.0.1"));
  EXPECT_FALSE(guard.begin("10.0.0.1"));
  EXPECT_FALSE(guard.locked("10.0.0.2"));
  clock.advance(300s);
  EXPECT_FALSE(guard.locked("10.0.0.1"));

  // A success ends the run of wrong PINs for everyone's counter too.
  guard.begin("10.0.0.1")->succeeded();
  for (int i = 0; i < 19; ++i) wrong(fmt::format("10.0.1.{}", i));
  EXPECT_FALSE(guard.locked("10.0.9.9"));
  wrong("10.0.1.99");
  EXPECT_TRUE(guard.locked("10.0.9.9"));
  EXPECT_FALSE(guard.begin("10.0.9.9"));
  clock.advance(300s);
  EXPECT_FALSE(guard.locked("10.0.9.9"));
}

// Logins still comparing hold their places: were they all wrong, they would
// reach the limit, so no further login starts meanwhile.
TEST_F(WebAdminAuth, LoginsInProgressCountAgainstTheLimits) {
  LoginGuard guard(clock);
  std::vector<LoginGuard::Attempt> held;
  auto hold = [&](const std::string& address) {
    auto attempt = guard.begin(address);
    if (attempt) held.push_back(std::move(*attempt));
    return attempt.has_value();
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(hold("10.0.0.1"));
  // Refused although locked stays false: five places are taken, but no failure has been counted.
  EXPECT_FALSE(hold("10.0.0.1"));
  EXPECT_FALSE(guard.locked("10.0.0.1")) << "nothing was wrong yet";
  EXPECT_TRUE(guard.begin("10.0.0.2")) << "another address has its own places";
  held.pop_back();  // ended without an outcome (no PIN set): counts as nothing
  ASSERT_TRUE(hold("10.0.0.1"));
  // Settling the five turns held places into counted failures, and only then is the address
  // locked.
  for (auto& attempt : held) attempt.failed();
  held.clear();
  EXPECT_TRUE(guard.locked("10.0.0.1"));

  // Everyone's counter holds 5 wrong PINs: 15 more in progress fill it.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(hold(fmt::format("10.0.1.{}", i)));
  EXPECT_FALSE(hold("10.0.9.9"));
  // The success clears the 5 wrong PINs, so at most 15 places of the 20 remain taken and a new
  // login fits.
  held.front().succeeded();
  EXPECT_TRUE(hold("10.0.9.9"));
}

TEST_F(WebAdminAuth, LoginRefusesWrongPinsLocksOutAndIssuesATokenForTheRightOne) {
  ASSERT_TRUE(set_operator_pin("2468"));
  WebAdminState state = make_state();
  log::Capture capture;

  // Wrong digits, the right digits as a number or with spaces, no object.
  const nlohmann::json wrong[] = {{{"pin", "1357"}}, {{"pin", 2468}}, {{"pin", " 2468"}}, nlohmann::json::array(),
                                  nullptr};
  for (const auto& body : wrong) {
    // The length of the body gives each case its own address: 14, 12, 15, 2 and 4. From a single
    // address, these five would lock it.
    Reply r = login(state, body, fmt::format("10.0.2.{}", body.dump().size()));
    // A wrong PIN is still answered with 200; the outcome is in the body.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"error":"잘못된 PIN","ok":false})") << body.dump();
  }
  EXPECT_EQ(capture.messages(log::Level::Warn).size(), 5u);
  for (const auto& m : capture.messages(log::Level::Warn)) EXPECT_EQ(m, "웹 관리자 PIN 인증 실패");

  // Five wrong from one address: the sixth is locked, even with the right PIN.
  for (int i = 0; i < 5; ++i) login(state, {{"pin", "0000"}}, "10.0.3.1");
  EXPECT_EQ(login(state, {{"pin", "2468"}}, "10.0.3.1").body, R"({"error":"잠시 후 다시 시도하세요","ok":false})");

  Reply ok = login(state, {{"pin", "2468"}}, "10.0.3.2");
  auto j = json_of(ok);
  EXPECT_EQ(j["ok"], true);
  const std::string token = j["token"];
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{16}"))) << token;
  EXPECT_TRUE(state.tokens->check(token));
  EXPECT_TRUE(capture.contains("웹 관리자 PIN 인증 성공"));
  // Neither the PIN nor the issued token may appear in a log message of any level.
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find("2468"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(token), std::string::npos) << r.message;
  }
  // Another server's tokens are its own.
  EXPECT_FALSE(make_state().tokens->check(token));
}

TEST_F(WebAdminAuth, LoginWithoutAPinSetSaysSoAndNamesTheSetupProgram) {
  WebAdminState state = make_state();
  log::Capture capture;
  // Seven tries are more than the five that lock an address, so an attempt counted by mistake
  // would change the answer within the loop.
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(login(state, {{"pin", "0000"}}).body, R"({"error":"PIN 미설정","ok":false})");
  }
  bool named = false;
  for (const auto& m : capture.messages(log::Level::Warn)) named = named || m.find("lumivista-setpin.exe") != std::string::npos;
  EXPECT_TRUE(named);
  EXPECT_FALSE(state.login_guard->locked("10.0.0.5")) << "nothing was compared";
}

// Sent at once from one address, 64 wrong PINs are compared no more often
// than the lock-out allows: every login past the fifth is refused uncompared.
TEST(WebAdminLogin, SimultaneousWrongPinsCompareAtMostTheLimit) {
  ASSERT_TRUE(set_operator_pin("2468"));
  log::Capture logs;
  test::RunningServer server;
  ASSERT_TRUE(server.listening());
  constexpr int kLogins = 64;
  const std::string body = R"({"pin":"0000"})";
  // Content-Length covers the whole body, so the server cannot take the request as complete while
  // its last byte is held back.
  const std::string request = fmt::format(
      "POST /api/auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      body.size(), body);
  // All but the last byte first, then the last bytes together, so the logins
  // reach the handler as close together as the server lets them.
  std::vector<std::unique_ptr<test::RawConnection>> clients;
  for (int i = 0; i < kLogins; ++i) {
    clients.push_back(std::make_unique<test::RawConnection>(server.port()));
    ASSERT_TRUE(clients.back()->send(std::string_view(request).substr(0, request.size() - 1)));
  }
  for (auto& c : clients) ASSERT_TRUE(c->send(std::string_view(request).substr(request.size() - 1)));
  int compared = 0, refused = 0;
  // The replies come in no fixed order of outcome, so they are counted rather than matched to a
  // client.
  for (auto& c : clients) {
    auto reply = c->read_reply(60s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    if (reply->body == R"({"error":"잘못된 PIN","ok":false})") ++compared;
    if (reply->body == R"({"error":"잠시 후 다시 시도하세요","ok":false})") ++refused;
  }
  // The connections share one address, so exactly 5 are compared and the other 59 are turned away.
  EXPECT_EQ(compared, 5);
  EXPECT_EQ(refused, kLogins - 5);
  auto failures = logs.messages(log::Level::Warn);
  // The log agrees with the replies: one failure line for each PIN compared, none for a refused
  // login.
  EXPECT_EQ(std::count(failures.begin(), failures.end(), "웹 관리자 PIN 인증 실패"), 5);
}

}  // namespace
}  // namespace lumivista::web_admin
