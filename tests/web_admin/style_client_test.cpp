// The style-service client against a fake service: the key registered once
// and kept sealed, the style list's sources in order with the built-in list
// last, the ticket labels, and the error report.
#include <sys/stat.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "kiosk_fixture.hpp"
#include "platform/secret_store.hpp"
#include "web_admin/style_client.hpp"

namespace lumivista::web_admin {
namespace {

using lumivista::test::FakeStyleService;
using lumivista::test::Reply;
using test::KioskFixture;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The fixture supplies settings, peers, the queue and the fake servers. The counter added here
// separates a key read back from disk or memory from a key fetched again.
class StyleClientTest : public KioskFixture {
 protected:
  // It counts what the fake has recorded since the test began or last called clear_requests(), so
  // a test that loops over cases has to clear the log to expect 1 in each round.
  size_t registrations() const { return style.count("POST", FakeStyleService::kRegister); }
};

TEST_F(StyleClientTest, RegistersOnceAndKeepsTheKeySealedInAnOwnerOnlyFile) {
  settings([](DisplaySettings& s) { s.device_id = "win-KIOSK01-12345"; });  // 17 characters
  style.on("POST", std::string(FakeStyleService::kRegister), FakeStyleService::key("sk-test-secret-key"));
  // The capture has to exist before the call, or the registration's log line would be missed.
  log::Capture logs;
  EXPECT_EQ(peers().style.register_style_key().value(), "sk-test-secret-key");

  // One request is required before sent[0] is read. It carries no X-API-Key, since the key is what
  // it asks for. The settings leave the location empty, and the body then names lumivista-kiosk.
  auto sent = style.requests("POST", FakeStyleService::kRegister);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("X-API-Key"), std::nullopt);
  EXPECT_EQ(nlohmann::json::parse(sent[0].body),
            (nlohmann::json{{"admin_email", "kiosk+win-KIOS@kiosk.test"}, {"location", "lumivista-kiosk"}}));
  EXPECT_TRUE(logs.contains("[kiosk] IPP 스타일 API 키 등록: …"));
  // The log line has an ellipsis in the key's place, and no captured message of whatever level may
  // hold the start of the key.
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find("sk-test"), std::string::npos) << m;

  std::string stored = lumivista::test::read_file(style_key_path());
  EXPECT_TRUE(platform::is_protected_blob(stored));
  EXPECT_EQ(stored.find("sk-test"), std::string::npos);
  // st_mode also holds the file type, so the mask 0777 keeps just the permission bits. 0600 means
  // the owner may read and write, and nobody else may do either.
  struct stat st{};
  ASSERT_EQ(::stat(style_key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Later calls, and a new client (a program start), read the file.
  EXPECT_EQ(peers().style.register_style_key().value(), "sk-test-secret-key");
  // A client built from the same options starts with no key in memory, so its answer has to come
  // from unsealing the file.
  StyleClient fresh(peers().style.options());
  EXPECT_EQ(fresh.register_style_key().value(), "sk-test-secret-key");
  EXPECT_EQ(registrations(), 1u);
}

TEST_F(StyleClientTest, ConcurrentFirstCallsRegisterOnce) {
  settings([](DisplaySettings& s) { s.location = "store-9"; s.device_id = "abc"; });
  // The 100 ms delay keeps the first registration open while the other threads arrive, so they
  // meet a registration under way and not a finished one.
  Reply slow = FakeStyleService::key("k-1");
  slow.delay = 100ms;
  style.on("POST", std::string(FakeStyleService::kRegister), slow);
  std::vector<std::thread> calls;
  // The vector gets its full size before the threads start and is not resized after that, so the
  // references they write through stay valid. Each thread has its own element and needs no lock.
  std::vector<std::string> keys(6);
  // value_or turns a failed call into "?", which the comparison below reports. value() could throw
  // inside the thread and end the whole test program.
  for (auto& k : keys) calls.emplace_back([&] { k = peers().style.register_style_key().value_or("?"); });
  for (auto& t : calls) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, "k-1");
  EXPECT_EQ(registrations(), 1u);
  // An id shorter than eight characters goes in whole: abc gives kiosk+abc. A location that is set
  // replaces the default name.
  EXPECT_EQ(nlohmann::json::parse(style.requests()[0].body),
            (nlohmann::json{{"admin_email", "kiosk+abc@kiosk.test"}, {"location", "store-9"}}));
}

TEST_F(StyleClientTest, APlainTextKeyFileIsReadTrimmedAndABlankOneIsNot) {
  // This file is not a sealed blob, and its text is still taken as the key once the spaces and the
  // line end around it are cut off.
  lumivista::test::write_file(style_key_path(), "  plain-key-1 \r\n");
  EXPECT_EQ(peers().style.register_style_key().value(), "plain-key-1");
  EXPECT_EQ(registrations(), 0u);
  // A plain key is used as it is; the file is never rewritten.
  EXPECT_EQ(lumivista::test::read_file(style_key_path()), "  plain-key-1 \r\n");

  // The same client has just handed out plain-key-1, yet it registers now. So it looks at the file
  // again and does not go by its earlier answer, and a file of nothing but white space counts as
  // no key.
  lumivista::test::write_file(style_key_path(), " \n\t ");
  style.on("POST", std::string(FakeStyleService::kRegister), FakeStyleService::key("fresh"));
  EXPECT_EQ(peers().style.register_style_key().value(), "fresh");
  EXPECT_EQ(registrations(), 1u);
}

TEST_F(StyleClientTest, RegistrationFailuresNeverShowTheReply) {
  // Each reply carries a "leak" text that must not reach the error. The key counts only as a
  // string at data.api_key: a top-level api_key is passed over, and the number 42 is not turned
  // into text.
  struct Case {
    Reply reply;
    std::string error;
  } cases[] = {
      {Reply::json(500, R"({"data":{"api_key":"leak-1"}})"), "IPP 키 등록 실패: 500 Internal Server Error"},
      {Reply::json(200, R"({"data":{"key":"leak-2"},"api_key":"leak-3"})"), "api_key 없음"},
      {Reply::json(200, R"({"data":{"api_key":42}})"), "api_key 없음"},
      {Reply::text(200, "leak-4 not json"), "error decoding response body"},
  };
  for (const auto& c : cases) {
    // The new reply replaces the one from the case before on the same route.
    style.on("POST", std::string(FakeStyleService::kRegister), c.reply);
    auto key = peers().style.register_style_key();
    ASSERT_FALSE(key) << c.error;
    EXPECT_EQ(key.error().to_string(), c.error);
    // to_string() is compared whole above. full() is searched as well, so the reply's text cannot
    // slip out through the longer form of the error.
    EXPECT_EQ(key.error().full().find("leak"), std::string::npos) << key.error().full();
    // A failure must leave no file behind. With one there, the next call would read it as a key
    // and not register again.
    EXPECT_FALSE(fs::exists(style_key_path()));
  }
  // Nothing answers at this address, so the error comes from the connection and not from a reply.
  // Its text goes on with the address, which is why just its beginning is compared.
  StyleClient gone({.base_url = test::unreachable_base("/api/v1/ipp")});
  auto key = gone.register_style_key();
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().to_string().starts_with("error sending request for url (")) << key.error().to_string();
}

TEST_F(StyleClientTest, AKeyWhoseFileCannotBeWrittenIsKeptForTheProcess) {
  // Opening a folder as a file for writing fails, whatever rights the test runs with.
  fs::create_directories(style_key_path());  // a folder where the file belongs
  style.on("POST", std::string(FakeStyleService::kRegister), FakeStyleService::key("kept"));
  log::Capture logs;
  EXPECT_EQ(peers().style.register_style_key().value(), "kept");
  // There is no file to read back, so this second answer comes from the client's memory. Without
  // that the count below would be 2.
  EXPECT_EQ(peers().style.register_style_key().value(), "kept");
  EXPECT_EQ(registrations(), 1u);
  auto warnings = logs.messages(log::Level::Warn);
  // One warning for two calls: the second call neither tries the write again nor repeats the
  // message.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("[kiosk] IPP 키 파일 저장 실패: ")) << warnings[0];
}

// A key the registration gives with a line end (the file keeps it so) is
// used trimmed, as a read of the file gives it: the first style list after
// the registration and the next one reach the service with it, and so does
// a reservation; the same where the file cannot be written and the key is
// kept for the process.
TEST_F(StyleClientTest, AKeyRegisteredWithALineEndIsUsedTrimmedFromTheFirstRequestOn) {
  const std::string list = R"([{"style_id":"s1"}])";
  style.on("GET", std::string(FakeStyleService::kStyles), FakeStyleService::styles(list));
  style.on("POST", std::string(FakeStyleService::kReserve), FakeStyleService::ticket("A-1"));
  // "received" is the text the service registers, "used" the header value expected from it. The
  // two differ in the white space at the ends.
  struct Case {
    std::string received, used;
    bool file_writable;
  } cases[] = {
      {"KEY-2\n", "KEY-2", true},
      {"KEY-9\r\n", "KEY-9", true},
      {"KEY-2\n", "KEY-2", false},
      {" KEY-9\r\n", "KEY-9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(nlohmann::json(c.received).dump() + (c.file_writable ? "" : ", file not writable"));
    std::error_code ec;
    // The case before may have left a file or a folder at this path, and remove_all takes away
    // either. The error code keeps it from throwing.
    fs::remove_all(style_key_path(), ec);
    if (!c.file_writable) fs::create_directories(style_key_path());
    style.clear_requests();
    style.on("POST", std::string(FakeStyleService::kRegister), FakeStyleService::key(c.received));
    // A new client for each case, because one that had kept a key in memory would not register
    // again.
    StyleClient client(peers().style.options());
    // Round 0 uses the key straight from the registration. Round 1 uses it as read from the file
    // or kept in memory, and both must send the same header.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(kiosk_style_list(client, peers().central).value(), nlohmann::json::parse(list)) << round;
    }
    EXPECT_EQ(reserve_ticket_number(queue(), client, DisplaySettings::load(), "sess-1", "cartoon", "만화")->label, "A-1");

    auto lists = style.requests("GET", FakeStyleService::kStyles);
    ASSERT_EQ(lists.size(), 2u);
    // A header value cannot hold a line end, so an untrimmed key would spoil the request itself.
    for (const auto& sent : lists) EXPECT_EQ(sent.header("X-API-Key"), c.used);
    auto reservations = style.requests("POST", FakeStyleService::kReserve);
    ASSERT_EQ(reservations.size(), 1u);
    EXPECT_EQ(reservations[0].header("X-API-Key"), c.used);
    EXPECT_EQ(registrations(), 1u);
    if (c.file_writable) {
      // The sealed file keeps the text exactly as received, such as "KEY-2\n". Trimming belongs to
      // the use of the key and not to its storage.
      EXPECT_EQ(platform::read_protected_file(style_key_path()).value(), c.received);
    }
  }
}

// ---- the style list

const std::string kRecentItems = R"({"success":true,"recent_items":[
  {"style_name":" 만화 ","qr_code":"Q1","image_full_url":"https://f/1.jpg","image_url":"https://i/1.jpg","qr_url":"https://q/1"},
  {"style_name":"만화","qr_code":"Q2"},
  {"style_name":"  "},
  {"style_name":"수채화","id":42,"image_url":"https://i/2.jpg"},
  {"style_name":"스케치","id":4.5},
  {"style_name":"팝아트","id":-7},
  {"style_name":"큰수","id":18446744073709551615}
]})";

TEST_F(StyleClientTest, StyleListFromTheStoresRecentItems) {
  // Both settings are filled, and the query below shows that location_id is the one sent.
  settings([](DisplaySettings& s) { s.location_id = "L-7"; s.location = "home"; });
  central.location_id_reply("L-7", Reply::json(200, kRecentItems));
  auto list = kiosk_style_list(peers().style, peers().central).value();
  // Seven items give five styles. The second 만화 repeats a trimmed name and the blank name is
  // dropped. The style_id is the qr_code (Q1), else an integer id as text (42, -7), else the name:
  // 4.5 is no integer and 18446744073709551615 does not fit a signed 64-bit number. image_full_url
  // goes before image_url as the thumbnail.
  EXPECT_EQ(list, nlohmann::json::parse(R"([
    {"style_id":"Q1","style_name":"만화","thumbnail_url":"https://f/1.jpg","qr_url":"https://q/1"},
    {"style_id":"42","style_name":"수채화","thumbnail_url":"https://i/2.jpg","qr_url":""},
    {"style_id":"스케치","style_name":"스케치","thumbnail_url":"","qr_url":""},
    {"style_id":"-7","style_name":"팝아트","thumbnail_url":"","qr_url":""},
    {"style_id":"큰수","style_name":"큰수","thumbnail_url":"","qr_url":""}])"));
  EXPECT_EQ(central.stores_queries(), std::vector<std::string>{"location_id=L-7"});
  // The store's list is the whole answer, so the style service is not even asked for a key.
  EXPECT_EQ(style.requests().size(), 0u);
}

TEST_F(StyleClientTest, StyleListSourcesInOrder) {
  // With a key on disk no case has to register, and the header check at the end of the loop looks
  // for this very text.
  lumivista::test::write_file(style_key_path(), "key-9");
  // s1's thumbnail holds a second address after "?u=", and that inner one is expected in the
  // result. s2 has a single address and keeps it. The 7 is no object and passes through as it is.
  const std::string service_list =
      R"([{"style_id":"s1","thumbnail_url":"https://cdn/x?u=https://real/1.png"},{"style_id":"s2","thumbnail_url":"https://only/2.png"},7])";
  // "store" is the central server's reply; none means the central server must not be asked at all.
  // The service's list may be the whole body, "data" itself or "data.styles", the last passed on
  // whatever its type. Any other shape here gives an empty list.
  struct Case {
    const char* name;
    std::string kiosk_album_location, location;
    std::optional<Reply> store;
    Reply service;
    std::string expected;
  } cases[] = {
      {"store says no", "", "home", Reply::json(200, R"({"success":false,"recent_items":[{"style_name":"x"}]})"),
       FakeStyleService::styles(service_list),
       R"([{"style_id":"s1","thumbnail_url":"https://real/1.png"},{"style_id":"s2","thumbnail_url":"https://only/2.png"},7])"},
      {"store has none", "kiosk-store", "home", Reply::json(200, R"({"success":true,"recent_items":[]})"),
       FakeStyleService::styles("[]"), "[]"},
      {"no location: straight to the service", "", "", std::nullopt, Reply::json(200, R"([{"style_id":"a"}])"),
       R"([{"style_id":"a"}])"},
      {"data is the list", "", "", std::nullopt, Reply::json(200, R"({"data":[{"style_id":"d"}]})"),
       R"([{"style_id":"d"}])"},
      {"styles of another type", "", "", std::nullopt, Reply::json(200, R"({"data":{"styles":{"n":1}}})"),
       R"({"n":1})"},
      {"nothing usable", "", "", std::nullopt, Reply::json(200, R"({"data":{"other":1}})"), "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings([&](DisplaySettings& s) {
      s.kiosk_album_location = c.kiosk_album_location;
      s.location = c.location;
    });
    central.clear_requests();
    // The reply is set under kiosk_album_location where that is filled and under location
    // otherwise: kiosk-store, not home, in the second case.
    if (c.store) central.location_reply(c.kiosk_album_location.empty() ? c.location : c.kiosk_album_location, *c.store);
    style.on("GET", std::string(FakeStyleService::kStyles), c.service);
    EXPECT_EQ(kiosk_style_list(peers().style, peers().central).value(), nlohmann::json::parse(c.expected));
    EXPECT_EQ(central.requests().size(), c.store ? 1u : 0u);
    // The style service's log is not cleared between cases, so the last request is the one that
    // belongs to this case.
    EXPECT_EQ(style.requests("GET", FakeStyleService::kStyles).back().header("X-API-Key"), "key-9");
  }
}

TEST_F(StyleClientTest, BuiltInListWhenTheServiceFails) {
  // Written as escapes, the invisible variation selector U+FE0F can be seen: watercolor and sketch
  // end with it, cartoon and anime do not.
  const auto builtin = nlohmann::json::parse(
      "[{\"style_id\":\"cartoon\",\"style_name\":\"만화\",\"emoji\":\"\U0001F3A8\"},"
      "{\"style_id\":\"watercolor\",\"style_name\":\"수채화\",\"emoji\":\"\U0001F5BC\uFE0F\"},"
      "{\"style_id\":\"sketch\",\"style_name\":\"연필 스케치\",\"emoji\":\"\u270F\uFE0F\"},"
      "{\"style_id\":\"anime\",\"style_name\":\"애니메이션\",\"emoji\":\"\u2B50\"}]");
  EXPECT_EQ(fallback_kiosk_styles(), builtin);

  // No key: a warning with the registration's error, and the built-in list.
  style.on("POST", std::string(FakeStyleService::kRegister), Reply::json(503, "{}"));
  {
    log::Capture logs;
    // The failed registration does not surface as an error: the call still gives a value, and the
    // cause is left to the log.
    EXPECT_EQ(kiosk_style_list(peers().style, peers().central).value(), builtin);
    EXPECT_TRUE(logs.contains("[kiosk] IPP 키 오류 (fallback 사용): IPP 키 등록 실패: 503 Service Unavailable"));
  }
  // With a key on disk, the failures below come from the list request itself and not from the
  // registration.
  lumivista::test::write_file(style_key_path(), "key-1");
  // The 500 carries a well-formed empty list, but the status decides and the built-in list is
  // given. A 200 without a usable list gives an empty one, as the test of the sources shows.
  for (const Reply& r : {Reply::json(500, R"({"data":{"styles":[]}})"), Reply::text(200, "not json")}) {
    style.on("GET", std::string(FakeStyleService::kStyles), r);
    log::Capture logs;
    EXPECT_EQ(kiosk_style_list(peers().style, peers().central).value(), builtin);
    EXPECT_TRUE(logs.messages().empty());
  }
}

// ---- ticket labels

TEST_F(StyleClientTest, ReservationLabels) {
  lumivista::test::write_file(style_key_path(), "key-2");
  settings([](DisplaySettings& s) { s.location = "store-1"; });
  // A second is longer than the client waits for a reservation here, so the label "late" comes too
  // late to be used.
  Reply slow = FakeStyleService::ticket("late");
  slow.delay = 1s;
  // A label counts only as a string. When "data" has a ticket_no, the top level is not consulted,
  // so 5 in "data" gives the local number although T9 stands beside it.
  struct Case {
    const char* name;
    Reply reply;
    std::string label;  // "#" stands for the local number
  } cases[] = {
      {"service label", FakeStyleService::ticket("A-17"), "A-17"},
      {"top-level label", Reply::json(200, R"({"ticket_no":"T9"})"), "T9"},
      {"data wins over top level", Reply::json(200, R"({"data":{"ticket_no":5},"ticket_no":"T9"})"), "#"},
      {"a number", Reply::json(200, R"({"data":{"ticket_no":12}})"), "#"},
      {"refused", Reply::json(500, R"({"data":{"ticket_no":"X"}})"), "#"},
      {"not json", Reply::text(200, "<html>"), "#"},
      {"time-out", slow, "#"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    style.on("POST", std::string(FakeStyleService::kReserve), c.reply);
    auto reserved = reserve_ticket_number(queue(), peers().style, DisplaySettings::load(), "sess-1", "cartoon", "만화").value();
    // The local label depends on the number the queue has just given out, so it can be worked out
    // only after the call.
    std::string expected = c.label == "#" ? local_ticket_label(reserved.ticket) : c.label;
    EXPECT_EQ(reserved.label, expected);
    // Each case adds a ticket and none is removed, so finding the new one at the front shows that
    // the snapshot lists the newest first.
    Ticket t = queue().snapshot().front();
    EXPECT_EQ(t.ticket, reserved.ticket);
    EXPECT_EQ(t.ticket_label, expected);
    EXPECT_EQ(t.session_id, "sess-1");
    EXPECT_EQ(t.style_name, "만화");
  }
  auto sent = style.requests("POST", FakeStyleService::kReserve);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].header("X-API-Key"), "key-2");
  // The body is compared as text, so the order of its keys counts too.
  EXPECT_EQ(sent[0].body, R"({"location":"store-1","session_id":"sess-1"})");
  // Padding with zeros goes up to three digits; a longer number is kept whole.
  EXPECT_EQ(local_ticket_label(7), "007");
  EXPECT_EQ(local_ticket_label(42), "042");
  EXPECT_EQ(local_ticket_label(1234), "1234");
}

TEST_F(StyleClientTest, AReservationWithoutAKeyStillGivesATicket) {
  style.on("POST", std::string(FakeStyleService::kRegister), Reply::json(500, "{}"));
  style.on("POST", std::string(FakeStyleService::kReserve), Reply::json(401, "{}"));
  // Six tickets beforehand move the counter to 6, so the reservation must get 7 and the label 007.
  for (int i = 0; i < 6; ++i) queue().enqueue("x", "y", "z");
  auto reserved = reserve_ticket_number(queue(), peers().style, DisplaySettings::load(), "s", "id", "name").value();
  EXPECT_EQ(reserved.ticket, 7u);
  EXPECT_EQ(reserved.label, "007");
  // The reservation is still sent, once, although no key could be had; the 401 then leads to the
  // local label.
  EXPECT_EQ(style.count("POST", FakeStyleService::kReserve), 1u);
}

// ---- the error report

TEST_F(StyleClientTest, ErrorReportIsBestEffort) {
  FakeClock clock;
  // A service without this route answers 404, and that must pass without a word in the log.
  style.on("POST", std::string(FakeStyleService::kErrorLog), Reply::json(404, "{}"));
  {
    log::Capture logs;
    report_kiosk_error(queue().client(), peers().style, 12, "생성 실패", DisplaySettings::load(), clock);
    EXPECT_TRUE(logs.messages().empty());
  }
  auto sent = style.requests("POST", FakeStyleService::kErrorLog);
  ASSERT_EQ(sent.size(), 1u);
  // ts comes from the clock handed in, which stands at 1700000000. Settings that were not filled
  // go out as empty strings and are not left out.
  EXPECT_EQ(sent[0].body,
            R"({"device_id":"","location":"","message":"생성 실패","source":"kiosk","ticket":12,"ts":1700000000})");
  // The report carries no key, so it can go out even when registering is what failed.
  EXPECT_EQ(sent[0].header("X-API-Key"), std::nullopt);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");

  Reply silent = Reply::json(200, "{}");
  // The answer takes 2 s and the call must be back within 1.5 s, so the report has to give up by
  // its own time limit.
  silent.delay = 2s;
  style.on("POST", std::string(FakeStyleService::kErrorLog), silent);
  log::Capture logs;
  auto started = std::chrono::steady_clock::now();
  report_kiosk_error(queue().client(), peers().style, 13, "x", DisplaySettings::load(), clock);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  auto warnings = logs.messages(log::Level::Warn);
  // Unlike the 404, a report that got no answer leaves one warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("[kiosk] 오류 보고 전송 실패 (서버 미지원 가능): error sending request for url ("))
      << warnings[0];
}

}  // namespace
}  // namespace lumivista::web_admin
