// The kiosk routes called directly: the kiosk configuration against a fake
// caricature service, the album location, the ticket queue and its event
// stream.
#include <vector>

#include <nlohmann/json.hpp>

#include "kiosk_fixture.hpp"
#include "reply_support.hpp"
#include "web_admin/bundle_config.hpp"
#include "common/log.hpp"
#include "config/data_dir.hpp"
#include "web_admin/handlers.hpp"
#include "web_admin/request_readers.hpp"

namespace lumivista::web_admin {
namespace {

using lumivista::test::Reply;
using test::body_of;
using test::json_of;
using test::KioskFixture;
using test::request;
using namespace std::chrono_literals;

using KioskHandlers = KioskFixture;


// Runs one table of stores and bundles through get_kiosk_config, then the case of a peer that
// cannot be reached. The handler answers 200 in each of them, and a bundle it cannot use shows
// only as a style_count of 0.
TEST_F(KioskHandlers, KioskConfigFromTheStoresBundle) {
  // Only a style whose "enabled" is true counts. Here "a" does, "b" is off and "c" lacks the key,
  // so the three styles give a count of 1.
  const std::string three = R"({"album_id":"AL-1","styles":[
      {"style_id":"a","enabled":true},{"style_id":"b","enabled":false},{"style_id":"c"}]})";
  struct Case {
    const char* name;
    std::string kiosk_album_location, location;
    std::optional<Reply> bundle;  // none: no request expected
    // The query as it goes over the wire: UTF-8 bytes percent-encoded, a space as "+" and "&" as
    // %26, since a bare "&" would start a second parameter.
    std::string query;
    int count;
  } cases[] = {
      {"no store: no request", "", "", std::nullopt, "", 0},
      {"kiosk album location first, form-encoded", "매장 A&B", "home", Reply::json(200, three),
       "location=%EB%A7%A4%EC%9E%A5+A%26B", 1},
      {"device location otherwise", "", "home", Reply::json(200, three), "location=home", 1},
      {"status is not looked at", "", "home", Reply::json(404, three), "location=home", 1},
      {"empty album id", "", "home", Reply::json(200, R"({"album_id":"","styles":[{"enabled":true}]})"),
       "location=home", 0},
      {"album id of another type", "", "home", Reply::json(200, R"({"album_id":7,"styles":[{"enabled":true}]})"),
       "location=home", 0},
      {"not JSON", "", "home", Reply::text(200, "<html>"), "location=home", 0},
      {"no styles", "", "home", Reply::json(200, R"({"album_id":"A"})"), "location=home", 0},
  };
  // The settings and the fake live on through the loop, so each round writes all three settings
  // again and clears the recorded requests. The case without a bundle comes first, before the fake
  // has been given any.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings([&](DisplaySettings& s) {
      s.device_id = "dev-1";
      s.kiosk_album_location = c.kiosk_album_location;
      s.location = c.location;
    });
    caricature.clear_requests();
    if (c.bundle) caricature.bundle(*c.bundle);
    auto reply = get_kiosk_config(request("GET", "/api/kiosk/config"), state);
    EXPECT_EQ(reply.status, 200);
    // The whole body is compared, which pins the key order too. Its "location" is the device's own
    // even when kiosk_album_location chose the bundle: the second case asks for "매장 A&B" but still
    // reports "home". multi_style_mode turns true from one enabled style on.
    EXPECT_EQ(body_of(reply),
              fmt::format(R"({{"central_base_url":"{}","device_id":"dev-1","location":"{}","multi_style_mode":{},"style_count":{}}})",
                          central.base_url(), c.location, c.count > 0, c.count));
    EXPECT_EQ(caricature.bundle_queries(), c.bundle ? std::vector<std::string>{c.query} : std::vector<std::string>{});
  }
  // Unreachable: the same as no bundle.
  settings([](DisplaySettings& s) { s.location = "home"; });
  // The Peers object is changed in place, so the handler meets the dead address on its next call.
  // A location has to be set for this, because with no store no request would be made at all.
  peers().caricature.base_url = test::unreachable_base("/api/caricature");
  EXPECT_EQ(json_of(get_kiosk_config(request("GET", "/api/kiosk/config"), state))["style_count"], 0);
}

// Members of the wrong type fall back to a default one by one instead of failing the whole bundle.
// Only a top level that is not an object gives no config.
TEST(BundleConfig, ReadsTheMembersItUsesLoosely) {
  auto config = read_bundle_config(nlohmann::json::parse(R"({"album_id":"A","pick_mode":3,"styles":[
      {"style_id":"s1","style_name":"만화","paper_types":["narrow",3,"large"],"enabled":true},
      {"style_id":5,"paper_types":"large","enabled":"true"},
      "not an object"]})"));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->album_id, "A");
  EXPECT_EQ(config->pick_mode, "manual");
  // An entry that is not an object keeps its place as a blank, disabled style, so three entries
  // stay three.
  ASSERT_EQ(config->styles.size(), 3u);
  // The number among the paper types is dropped and the two strings around it stay in order.
  EXPECT_EQ(config->styles[0], (BundleStyle{"s1", "만화", {"narrow", "large"}, true}));
  // The text "true" is not the boolean, so this style stays disabled, and a paper_types that is no
  // array reads as empty.
  EXPECT_EQ(config->styles[1], (BundleStyle{"", "", {}, false}));
  EXPECT_EQ(config->styles[2], (BundleStyle{"", "", {}, false}));
  EXPECT_EQ(read_bundle_config(nlohmann::json::parse(R"({"album_id":"A","pick_mode":"auto"})"))->pick_mode, "auto");
  EXPECT_TRUE(read_bundle_config(nlohmann::json::parse(R"({"album_id":"A","styles":{}})"))->styles.empty());
  EXPECT_FALSE(read_bundle_config(nlohmann::json::parse(R"(["album_id"])")));
}

// The two base addresses must match those held in the shared peers, while both locations come from
// the saved settings. The second read shows that a saved change appears without rebuilding the
// state.
TEST_F(KioskHandlers, AlbumLocationRead) {
  auto read = [&] { return json_of(get_kiosk_album_location(request("GET", "/api/kiosk/album-location"), state)); };
  const nlohmann::json services = {{"caricature_base_url", peers().caricature.base_url},
                                   {"central_base_url", peers().central.base_url}};
  nlohmann::json expected = services;
  expected.update({{"kiosk_album_location", ""}, {"location", ""}});
  EXPECT_EQ(read(), expected);
  settings([](DisplaySettings& s) {
    s.kiosk_album_location = "kiosk-store";
    s.location = "home";
  });
  expected = services;
  expected.update({{"kiosk_album_location", "kiosk-store"}, {"location", "home"}});
  EXPECT_EQ(read(), expected);
}

// Builds the request with its parsed document already in r.json, because these tests call the
// handler directly. The body has to be valid JSON, as value() is taken without a check.
Request json_post(const std::string& target, const std::string& body) {
  Request r = request("POST", target, {{"Content-Type", "application/json"}}, body);
  r.json = parse_json_document(body).value();
  return r;
}

TEST_F(KioskHandlers, AlbumLocationChangeStoresTheTrimmedTextOrNothing) {
  struct Case {
    const char* body;
    const char* stored;
  } cases[] = {
      {R"({"location":"  매장 B \u3000"})", "매장 B"}, {R"({"location":42})", ""}, {R"({"location":null})", ""},
      {R"({})", ""},                                   {R"(["x"])", ""},          {R"({"location":"kiosk-1"})", "kiosk-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Starting from "before" tells a cleared value from one that was never written. "home" has to
    // survive, since the handler may change only the kiosk's own location.
    settings([](DisplaySettings& s) { s.kiosk_album_location = "before"; s.location = "home"; });
    log::Capture logs;
    auto reply = set_kiosk_album_location(json_post("/api/kiosk/album-location", c.body), state);
    EXPECT_EQ(body_of(reply), fmt::format(R"({{"location":"{}","ok":true}})", c.stored));
    EXPECT_EQ(DisplaySettings::load().kiosk_album_location, c.stored);
    EXPECT_EQ(DisplaySettings::load().location, "home");
    EXPECT_TRUE(logs.contains(fmt::format("[kiosk] 앨범 매장 지정: {}", c.stored)));
  }
  // A save that fails answers its top-level error.
  std::filesystem::remove(display_settings_path());
  // A directory with something in it now stands where the settings file belongs, so the save
  // cannot put a file there. The file had to be removed first, or no directory could be made under
  // that path.
  std::filesystem::create_directories(display_settings_path() / "in-the-way");
  auto body = json_of(set_kiosk_album_location(json_post("/api/kiosk/album-location", R"({"location":"new"})"), state));
  EXPECT_EQ(body["ok"], false);
  // Exactly "ok" and "error", with no "location" left in the reply. The error's wording is left
  // open and only has to be there.
  EXPECT_EQ(body.size(), 2u);
  EXPECT_FALSE(body["error"].get<std::string>().empty());
}

// A ticket form as the kiosk page sends it, with any other parts.
Request ticket_form(const std::vector<std::pair<std::string, std::string>>& parts, bool closed = true) {
  // Parts are written in the order given, which lets the cases place the number before or after
  // the image. Only the "image" part gets a file name and a content type.
  std::string body;
  for (const auto& [name, data] : parts) {
    body += "--B0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (name == "image") body += "; filename=\"ticket.png\"\r\nContent-Type: image/png";
    body += "\r\n\r\n" + data + "\r\n";
  }
  // Without this closing delimiter the last part has no end, while each part before it is still
  // ended by the next part's delimiter. That is how a form cut off in transit is imitated.
  if (closed) body += "--B0undary--\r\n";
  return request("POST", "/api/kiosk/ticket", {{"Content-Type", "multipart/form-data; boundary=B0undary"}}, body);
}

// The number is read leniently: "0042" becomes 42 and "+5" becomes 5, while "-3" or no number
// gives 0 and still prints. Without a complete image there is no job, whatever the number.
TEST_F(KioskHandlers, TicketFormsQueueTheLastImageUnderTheTicketNumber) {
  // The length is given because the bytes contain a NUL, where a plain C string would stop. The
  // eight signature bytes, the NUL and "binary" make 15.
  const std::string png("\x89PNG\r\n\x1a\n\0binary", 15);
  struct Case {
    const char* name;
    Request form;
    std::string tag;  // empty: no job
    std::string image;
  } cases[] = {
      {"number and image", ticket_form({{"ticket_num", "0042"}, {"image", png}}), "ticket-42", png},
      {"no number", ticket_form({{"image", png}}), "ticket-0", png},
      {"last image counts", ticket_form({{"image", "first"}, {"other", "x"}, {"image", png}, {"ticket_num", "+5"}}),
       "ticket-5", png},
      {"bad number", ticket_form({{"image", png}, {"ticket_num", "-3"}}), "ticket-0", png},
      {"broken after the number", ticket_form({{"image", png}, {"ticket_num", "9"}, {"note", "cut"}}, false), "ticket-9", png},
      {"the number cut off", ticket_form({{"image", png}, {"ticket_num", "9"}}, false), "ticket-0", png},
      {"no image", ticket_form({{"ticket_num", "7"}}), "", ""},
      {"image past 2 MiB", ticket_form({{"ticket_num", "8"}, {"image", std::string(kBodyLimit, 'x')}}), "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture logs;
    auto body = json_of(print_kiosk_ticket(c.form, state));
    // A form without a usable image must leave no log line either. The oversized case lands here
    // because its image alone fills kBodyLimit, so the form around it goes past the limit.
    if (c.tag.empty()) {
      EXPECT_EQ(body, nlohmann::json({{"error", "이미지 없음"}, {"ok", false}}));
      EXPECT_TRUE(logs.messages().empty());
      continue;
    }
    ASSERT_EQ(body["ok"], true) << body.dump();
    std::string id = body["job_id"];
    // The id is "kiosk-", the tag and a further suffix, for example "kiosk-ticket-42-" and more.
    // Only the prefix is fixed here, and the id itself then leads to the files.
    EXPECT_TRUE(id.starts_with("kiosk-" + c.tag + "-")) << id;
    // A job is a pair of files under one id in "pending": the image bytes unchanged in .img and
    // the record in .json.
    EXPECT_EQ(lumivista::test::read_file(data_dir() / "pending" / (id + ".img")), c.image);
    auto record = nlohmann::json::parse(lumivista::test::read_file(data_dir() / "pending" / (id + ".json")));
    EXPECT_EQ(record["paper_type"], "narrow");
    // "ticket-" is 7 characters long, so substr(7) leaves the bare number, "42" from "ticket-42".
    EXPECT_TRUE(logs.contains(fmt::format("[kiosk] 번호표 {} 인쇄 큐 등록: {}", c.tag.substr(7), id)));
  }
}

TEST_F(KioskHandlers, ATicketThatCannotBeQueuedAnswersTheSystemsText) {
  std::filesystem::create_directories(data_dir());
  // A plain file takes the name of the folder the jobs go into, so queuing has to fail. The data
  // folder is made first so that this file can be written.
  lumivista::test::write_file(data_dir() / "pending", "in the way");
  log::Capture logs;
  auto body = json_of(print_kiosk_ticket(ticket_form({{"image", "x"}, {"ticket_num", "3"}}), state));
  EXPECT_EQ(body["ok"], false);
  std::string error = body["error"];
  EXPECT_FALSE(error.empty());
  // The reply and the log must carry the same error text, whatever the system's wording is.
  EXPECT_TRUE(logs.contains("[kiosk] 번호표 인쇄 큐 실패: " + error));
}

TEST_F(KioskHandlers, QueueReadGivesTheNewestTwelveWithSortedKeys) {
  EXPECT_EQ(body_of(get_kiosk_queue(request("GET", "/api/kiosk/queue"), state)), "[]");
  // One more than the limit of twelve: tickets 1 to 13 exist, so the list runs from 13 down to 2
  // and ticket 1 falls out.
  for (int i = 1; i <= 13; ++i) queue().enqueue("s", "n", "id");
  auto list = json_of(get_kiosk_queue(request("GET", "/api/kiosk/queue"), state));
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list.front()["ticket"], 13);
  EXPECT_EQ(list.back()["ticket"], 2);
  EXPECT_EQ(list.front().begin().key(), "created_at");
}

TEST_F(KioskHandlers, EventStreamStartsWithTheListAndFollowsEveryChange) {
  auto reply = stream_kiosk_queue(request("GET", "/api/kiosk/queue/sse"), state);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.value("Content-Type"), "text/event-stream");
  EXPECT_EQ(reply.headers.value("Cache-Control"), "no-cache");
  ASSERT_TRUE(reply.push);
  // The first event is made together with the reply, so a page has the list at once, even an empty
  // one, without waiting for a change.
  EXPECT_EQ(*reply.push->first, "data: []\n\n");
  auto& events = *reply.push->source;
  // A change made after the first event was made shows as a newer piece.
  uint32_t t = queue().enqueue("cartoon", "만화", "s1");
  // The reply carries the generation its first event was made at. A higher one in the source tells
  // the stream that there is something newer to send.
  EXPECT_GT(events.generation(), reply.push->generation);
  std::string piece = *events.current().second;
  EXPECT_TRUE(piece.starts_with(R"(data: [{"ticket":1,)")) << piece;
  EXPECT_TRUE(piece.ends_with("]\n\n")) << piece;
  // A line break inside the JSON would split the event, so the first one found must be the first
  // of the two that end it.
  EXPECT_EQ(piece.find('\n'), piece.size() - 2) << "one data line";
  queue().set_status(t, TicketStatus::Done);
  EXPECT_NE(events.current().second->find(R"("status":"done")"), std::string::npos);
  // The keep-alive comment in the silences (the fixture's interval).
  EXPECT_EQ(events.idle(), 100ms);
  EXPECT_EQ(*events.idle_text(), ":\n\n");
}

TEST_F(KioskHandlers, StreamsPastTheCapAreRefusedAndAClosedOneFreesItsPlace) {
  // From a phone: the machine's own streams are outside the count.
  auto from_phone = [] {
    auto r = request("GET", "/api/kiosk/queue/sse");
    r.remote_addr = "192.168.0.7";
    return r;
  };
  // Each reply holds its place in the count for as long as it lives, so the replies are kept here
  // to keep the streams open.
  std::vector<web_admin::Reply> open;
  // The fixture sets max_streams to 4, so four streams open and the fifth is refused with 503 and
  // no push.
  for (size_t i = 0; i < queue().options().max_streams; ++i) {
    open.push_back(stream_kiosk_queue(from_phone(), state));
    ASSERT_EQ(open.back().status, 200);
  }
  auto refused = stream_kiosk_queue(from_phone(), state);
  EXPECT_EQ(refused.status, 503);
  EXPECT_FALSE(refused.push);
  open.pop_back();
  // This reply is a temporary and gives its place back at the end of the statement, so clearing
  // the vector is enough to bring the count to zero.
  EXPECT_EQ(stream_kiosk_queue(from_phone(), state).status, 200);
  open.clear();
  EXPECT_EQ(queue().events()->open_streams(), 0u);
}

}  // namespace
}  // namespace lumivista::web_admin
