// The kiosk capture and reprint routes called directly against the fake
// style, caricature and central services: the form, the bundle's styles,
// tickets and labels, the reply, the event stream of a fast capture; and
// what a reprint may fetch and queue.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "config/config.hpp"
#include "config/data_dir.hpp"
#include "image_proc/image.hpp"
#include "kiosk_fixture.hpp"
#include "reply_support.hpp"
#include "support/own_pids.hpp"
#include "support/picture_bytes.hpp"
#include "support/scoped_mounts.hpp"
#include "web_admin/handlers.hpp"
#include "web_admin/request_readers.hpp"

namespace lumivista::web_admin {
namespace {

namespace fs = std::filesystem;
using lumivista::test::FakeStyleService;
using lumivista::test::Reply;
using test::body_of;
using test::json_of;
using test::request;
using namespace std::chrono_literals;


// A capture form as the kiosk page sends it.
Request capture_form(const std::vector<std::pair<std::string, std::string>>& parts) {
  // Each part opens with the delimiter and its own header and ends with CRLF. The image part alone
  // gets a filename and a content type, so the other parts arrive as plain text fields. Repeated
  // names are written out as given, which lets a case send two images.
  std::string body;
  for (const auto& [name, data] : parts) {
    body += "--B0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (name == "image") body += "; filename=\"capture.jpg\"\r\nContent-Type: image/jpeg";
    body += "\r\n\r\n" + data + "\r\n";
  }
  // The closing delimiter has two extra dashes after the boundary; a multipart body is incomplete
  // without it.
  body += "--B0undary--\r\n";
  return request("POST", "/api/kiosk/capture", {{"Content-Type", "multipart/form-data; boundary=B0undary"}}, body);
}

// The handler is called directly, so the parsed body is put into the request here as well as the
// raw text.
Request reprint(const nlohmann::json& body) {
  Request r = request("POST", "/api/kiosk/reprint", {{"Content-Type", "application/json"}}, body.dump());
  r.json = parse_json_document(r.body).value();
  return r;
}

// The tag part of each pending job's id ("kiosk-<tag>-<seconds>"), sorted.
std::vector<std::string> pending_tags() {
  std::vector<std::string> out;
  fs::path pending = data_dir() / "pending";
  // Nothing may have been queued yet, and directory_iterator throws on a missing folder. A missing
  // folder therefore counts as no jobs.
  if (!fs::exists(pending)) return out;
  for (const auto& e : fs::directory_iterator(pending)) {
    if (e.path().extension() != ".json") continue;
    std::string id = e.path().stem().string();
    // Cuts between the six characters of "kiosk-" and the last dash, so dashes inside the tag
    // survive. For "kiosk-auto-0-large-17" the last dash is at index 18, and substr(6, 12) gives
    // "auto-0-large".
    out.push_back(id.substr(6, id.rfind('-') - 6));
  }
  // Directory order is unspecified; sorting lets the tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

class KioskCapture : public test::KioskFixture {
 protected:
  // Sets up the case where every service answers: the style service registers the device, hands
  // out label A-12 and returns an address at which it also serves the picture. Tests override
  // single answers by calling on() or bundle() again.
  KioskCapture() {
    settings([](DisplaySettings& s) {
      s.device_id = "dev-1";
      s.location = "home";
    });
    Config config;
    config.push_print = PushPrintConfig{};
    config.push_print->location = "STORE-1";
    // EXPECT and not ASSERT, because a fatal assertion returns from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(Config::save(config, jobs_options.config_path));
    style.on("POST", std::string(FakeStyleService::kRegister), FakeStyleService::key("K-1"));
    style.on("POST", std::string(FakeStyleService::kReserve), FakeStyleService::ticket("A-12"));
    style.on("POST", std::string(FakeStyleService::kGenerate), FakeStyleService::generated(style.result_url("a.png")));
    style.result("a.png", FakeStyleService::png_picture());
    central.on("POST", "/api/kiosk/session", Reply::json(200, "{}"));
  }

  // Takes a JSON array as text and splices it in unquoted. The doubled braces are fmt's escape for
  // literal ones.
  void bundle(std::string_view styles) {
    caricature.bundle(Reply::json(200, fmt::format(R"({{"album_id":"AL-1","styles":{}}})", styles)));
  }

  // Refusals also come back with status 200, so callers have to look at "ok" and "error" in the
  // body to tell them apart.
  nlohmann::json capture(const std::vector<std::pair<std::string, std::string>>& parts) {
    auto reply = kiosk_capture(capture_form(parts), state);
    EXPECT_EQ(reply.status, 200);
    return json_of(reply);
  }

  // Makes room for the next capture in the same test. The wait has to come first: a job still
  // running could record a request or write a pending file after the clearing. Tickets stay in the
  // queue, which is why the tests compare sizes with an earlier count or start from the capture's
  // first ticket.
  void settle() {
    ASSERT_TRUE(state.style_jobs->wait_idle(10s));
    style.clear_requests();
    fs::remove_all(data_dir() / "pending");
  }

  // The generate requests' parts by name, one map per request.
  std::vector<std::map<std::string, std::string>> generated() {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& r : style.requests("POST", FakeStyleService::kGenerate)) {
      std::map<std::string, std::string> parts;
      for (const auto& p : r.parts) parts[p.name] = p.content;
      out.push_back(std::move(parts));
    }
    // Jobs may reach the service in any order. Sorting the maps by content gives a fixed order,
    // which the styles test relies on when it matches them by index with its sorted style ids.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Runs one capture per row and follows it through the reply, the tickets and the requests the
// style service received. The rows share one queue and one set of fakes, so each ends with
// settle().
TEST_F(KioskCapture, TheFormDecidesTheStylesAndTheReply) {
  const std::string three = R"([
      {"style_id":"s1","style_name":"하나","paper_types":["large","narrow"],"enabled":true},
      {"style_id":"s2","style_name":"둘","paper_types":[],"enabled":true},
      {"style_id":"off","style_name":"꺼짐","paper_types":["large"],"enabled":false},
      {"style_id":"s3","style_name":"셋","paper_types":["photo/4x6"],"enabled":true}])";
  struct Job {
    std::string style_id, style_name;
    std::optional<std::string> print_types;
  };
  // The rows fix these rules: the last of two images wins; "fast" is matched by exact case; normal
  // mode takes the enabled styles of the bundle and ignores the form's style; the form's style is
  // used when there is no bundle or nothing in it is enabled, and "cartoon" when the form names
  // none either.
  struct Case {
    const char* name;
    std::optional<std::string> styles;  // the bundle's; none: no bundle
    std::vector<std::pair<std::string, std::string>> form;
    std::vector<std::string> styles_sent;  // album_style_id of each job, sorted; empty: refused
    std::string photo;
    std::optional<std::string> prompt_vars;
  } cases[] = {
      {"no image", three, {{"style_id", "x"}}, {}, "", std::nullopt},
      {"image past 2 MiB", three, {{"image", std::string(kBodyLimit, 'x')}}, {}, "", std::nullopt},
      {"defaults without a bundle", std::nullopt, {{"image", "P"}}, {"cartoon"}, "P", std::nullopt},
      {"two images: the second", std::nullopt, {{"image", "P1"}, {"image", "P2"}, {"style_id", "w"}}, {"w"}, "P2",
       std::nullopt},
      {"blank prompt variables", std::nullopt, {{"image", "P"}, {"prompt_vars", " {} "}}, {"cartoon"}, "P", std::nullopt},
      {"prompt variables trimmed", std::nullopt, {{"image", "P"}, {"prompt_vars", "  {\"a\":1} "}}, {"cartoon"}, "P",
       "{\"a\":1}"},
      {"three enabled styles", three, {{"image", "P"}, {"style_id", "ignored"}}, {"s1", "s2", "s3"}, "P", std::nullopt},
      {"FAST is normal mode", three, {{"image", "P"}, {"mode", "FAST"}}, {"s1", "s2", "s3"}, "P", std::nullopt},
      {"fast: the chosen style", three, {{"image", "P"}, {"mode", "fast"}, {"style_id", "s3"}}, {"s3"}, "P",
       std::nullopt},
      {"all disabled", R"([{"style_id":"off","enabled":false}])", {{"image", "P"}, {"style_id", "mine"}}, {"mine"}, "P",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bundle answer is set in both branches because the fake would otherwise go on giving the
    // previous row's.
    if (c.styles) {
      bundle(*c.styles);
    } else {
      caricature.bundle(Reply::text(404, "none"));
    }
    size_t before = queue().snapshot().size();
    auto body = capture(c.form);
    // A refused form must leave no ticket behind, so the queue has to be exactly as long as
    // before.
    if (c.styles_sent.empty()) {
      EXPECT_EQ(body, nlohmann::json({{"error", "이미지 없음"}, {"ok", false}}));
      EXPECT_EQ(queue().snapshot().size(), before);
      settle();
      continue;
    }
    // The reply comes before the styling is finished. Without this wait the tickets might not be
    // Done yet and the generate requests might be incomplete.
    ASSERT_TRUE(state.style_jobs->wait_idle(10s));
    bool multi = c.styles_sent.size() > 1;
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["multi_style"], multi);
    EXPECT_EQ(body["ticket_label"], "A-12");
    EXPECT_EQ(body["waiting"], 0);
    // Six fields for one style: ok, multi_style, ticket, ticket_label, waiting and session_url.
    // Several styles add session_id and style_count, making eight. The count is taken before the
    // remaining fields are read, because operator[] on a non-const object inserts a missing key
    // and would change the size.
    EXPECT_EQ(body.size(), multi ? 8u : 6u) << body.dump();
    std::string session = multi ? body["session_id"].get<std::string>() : "";
    if (multi) {
      EXPECT_EQ(body["style_count"], c.styles_sent.size());
      EXPECT_EQ(session.size(), 16u);
      EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(body["session_url"], central.base_url() + "/kiosk/result/" + session);
    }
    // Every ticket of the capture carries the first ticket's label.
    auto tickets = queue().snapshot();
    uint32_t first = body["ticket"];
    size_t made = 0;
    for (const auto& t : tickets) {
      // Skips the tickets of earlier rows. "three enabled styles" is the fifth accepted capture,
      // after four with one ticket each, so its first ticket is 5 and the loop counts 5, 6 and 7.
      if (t.ticket < first) continue;
      ++made;
      EXPECT_EQ(t.ticket_label, "A-12");
      EXPECT_EQ(t.status, TicketStatus::Done);
      if (multi) {
        EXPECT_EQ(t.session_id, session);
      }
    }
    EXPECT_EQ(made, c.styles_sent.size());
    auto sent = generated();
    // Fatal, because the loop below indexes both lists by the same i.
    ASSERT_EQ(sent.size(), c.styles_sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i]["album_style_id"], c.styles_sent[i]);
      // The photo goes on byte for byte; "P" is no real picture and still arrives as it was sent.
      EXPECT_EQ(sent[i]["photo"], c.photo);
      // The album id comes from the bundle, so it is sent whenever there was one, even if all its
      // styles were disabled.
      EXPECT_EQ(sent[i].count("album_id"), c.styles ? 1u : 0u);
      // Tells a part that was not sent from one sent empty: blank variables such as " {} " must
      // leave the part out altogether. count() is asked first because operator[] would add an
      // empty entry.
      EXPECT_EQ(sent[i].count("prompt_vars") ? std::optional(sent[i]["prompt_vars"]) : std::nullopt, c.prompt_vars);
    }
    settle();
  }
}

// Tests both sides of each limit: 257 characters are refused and 256 pass, and for prompt_vars
// 4097 and 4096. The filler is not valid JSON, so the accepted prompt_vars shows that length is
// what is judged here.
TEST_F(KioskCapture, LongTextsAreRefusedBeforeATicketIsMade) {
  caricature.bundle(Reply::text(404, "none"));
  struct Case {
    const char* field;
    size_t limit;
  } cases[] = {{"style_id", 256}, {"style_name", 256}, {"mode", 256}, {"prompt_vars", 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    size_t before = queue().snapshot().size();
    auto over = capture({{"image", "P"}, {c.field, std::string(c.limit + 1, 'x')}});
    EXPECT_EQ(over, nlohmann::json({{"error", "입력 값이 너무 깁니다"}, {"ok", false}}));
    EXPECT_EQ(queue().snapshot().size(), before);
    auto at = capture({{"image", "P"}, {c.field, std::string(c.limit, 'x')}});
    EXPECT_EQ(at["ok"], true) << at.dump();
    // Exactly one more, since without a bundle a capture makes a single ticket.
    EXPECT_EQ(queue().snapshot().size(), before + 1);
    settle();
  }
}

// A visitor's texts reach the log as one line each: no forged operator line.
TEST_F(KioskCapture, NewlinesFromVisitorsAreEscapedInTheLog) {
  caricature.bundle(Reply::text(404, "none"));
  log::Capture logs;
  auto body = capture({{"image", "P"}, {"style_id", "s1\n운영자: 프린터 삭제"}});
  // Lets the job finish, so that whatever it logs is included in the checks below.
  ASSERT_TRUE(state.style_jobs->wait_idle(10s));
  kiosk_reprint(reprint({{"image_url", style.result_url("a.png")}, {"paper_type", "large\r\n운영자: 재시작"}}), state);
  EXPECT_TRUE(logs.contains(fmt::format("[kiosk] 티켓 {} IPP generate 시작 (style=s1\\x0a운영자: 프린터 삭제)",
                                        body["ticket"].get<uint32_t>())));
  EXPECT_TRUE(logs.contains(
      fmt::format("[kiosk] 재인쇄 요청 (large\\x0d\\x0a운영자: 재시작) {}", style.result_url("a.png"))));
  // Looks through all captured messages, not just the two expected ones, so a raw line break in
  // any other message fails too.
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find_first_of("\r\n"), std::string::npos) << m;
}

// One print job is made per paper type of the style. An empty list falls back to large, and the
// slash in "photo/4x6" becomes a dash in the job's tag.
TEST_F(KioskCapture, PaperTypesFollowTheBundleStyle) {
  bundle(R"([{"style_id":"s1","paper_types":["large","narrow"],"enabled":true},
             {"style_id":"s2","paper_types":[],"enabled":true},
             {"style_id":"s3","paper_types":["photo/4x6"],"enabled":true}])");
  auto multi = capture({{"image", FakeStyleService::png_bytes()}});
  ASSERT_TRUE(state.style_jobs->wait_idle(10s));
  uint32_t n = multi["ticket"];
  // The three styles get consecutive tickets in bundle order. The tags are sorted as text, which
  // agrees with the order of the numbers as long as they have the same count of digits; here they
  // are 1 to 3.
  EXPECT_EQ(pending_tags(), (std::vector<std::string>{fmt::format("auto-{}-large", n), fmt::format("auto-{}-narrow", n),
                                                      fmt::format("auto-{}-large", n + 1),
                                                      fmt::format("auto-{}-photo-4x6", n + 2)}));
  // Removes the first capture's jobs, so that the next check sees the fast capture's alone.
  settle();
  // Fast mode with a style the bundle does not have: no print types, so large.
  auto fast = capture({{"image", "P"}, {"mode", "fast"}, {"style_id", "elsewhere"}});
  ASSERT_TRUE(state.style_jobs->wait_idle(10s));
  EXPECT_EQ(pending_tags(), std::vector<std::string>{fmt::format("auto-{}-large", fast["ticket"].get<uint32_t>())});
}

// The test listens to the queue as the event stream would, while the fake style service holds back
// its answer. That makes the short processing state certain to be observed.
TEST_F(KioskCapture, AFastCaptureIsSeenOnTheStreamFromProcessingToDone) {
  bundle(R"([{"style_id":"s1","paper_types":["large","narrow"],"enabled":true}])");
  // The stream's events as the server's loop would send them: the first,
  // then the queue's current piece after every change.
  struct Watch {
    // Called first by the test itself and then by the queue's listener, possibly on another
    // thread, so the mutex guards the statuses.
    void see(const std::string& event) {
      // Drops the six characters "data: " in front of the JSON of a server-sent event.
      auto list = nlohmann::json::parse(event.substr(6));
      std::lock_guard l(mutex);
      // The list is empty before the capture, and only ticket 1, the first of this test's queue,
      // is recorded.
      if (!list.empty() && list[0]["ticket"] == 1) statuses.push_back(list[0]["status"]);
      seen.notify_all();
    }
    std::mutex mutex;
    std::condition_variable seen;
    std::vector<std::string> statuses;
  } watch;
  // The style service answers once the stream has shown the ticket processing.
  style.on("POST", std::string(FakeStyleService::kGenerate), [&](const lumivista::test::RecordedRequest&) {
    std::unique_lock l(watch.mutex);
    // The listener reads the current state and not a history, so a quick answer could let
    // processing pass unseen. The wait gives up the mutex so that see() can get in. After ten
    // seconds the answer goes out anyway, and the test fails on its checks instead of hanging.
    watch.seen.wait_for(l, 10s, [&] {
      return std::find(watch.statuses.begin(), watch.statuses.end(), "processing") != watch.statuses.end();
    });
    return FakeStyleService::generated(style.result_url("a.png"));
  });
  auto stream = stream_kiosk_queue(request("GET", "/api/kiosk/queue/sse"), state);
  // Fatal, because push is dereferenced next.
  ASSERT_TRUE(stream.push);
  auto source = stream.push->source;
  // The first event is recorded before listening starts, so it stays ahead of the changes that
  // follow.
  watch.see(*stream.push->first);
  uint64_t listening = source->listen([&] { watch.see(*source->current().second); });
  auto body = capture({{"image", FakeStyleService::png_bytes()}, {"mode", "fast"}, {"style_id", "s1"}});
  {
    std::unique_lock l(watch.mutex);
    // Waits for done to be the latest status. The inner block then releases the mutex before
    // unlisten, since a callback in see() needs it.
    EXPECT_TRUE(watch.seen.wait_for(l, 10s, [&] { return !watch.statuses.empty() && watch.statuses.back() == "done"; }));
  }
  // The callback holds references to local variables, so it has to be removed before they go away.
  // The statuses are read without the lock after this.
  source->unlisten(listening);
  EXPECT_EQ(body["ticket"], 1);
  EXPECT_EQ(body["multi_style"], false);
  // Waiting (unless the job had started before the stream looked), then
  // processing, then done.
  auto seen = watch.statuses;
  // Several events can show the same status, so neighbouring repeats are merged: waiting,
  // processing, processing, done becomes waiting, processing, done.
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  if (!seen.empty() && seen.front() == "waiting") seen.erase(seen.begin());
  EXPECT_EQ(seen, (std::vector<std::string>{"processing", "done"}));
  // Seeing done on the stream does not by itself show that the job has ended, so the pending
  // folder is read after the wait.
  ASSERT_TRUE(state.style_jobs->wait_idle(10s));
  EXPECT_EQ(pending_tags(), (std::vector<std::string>{"auto-1-large", "auto-1-narrow"}));
}

// With no label from the style service the capture still succeeds and is numbered locally: ticket
// 1 is labelled "001", and a number past 999 keeps all its digits.
TEST_F(KioskCapture, SessionIdsAreRandomAndTheStyleServiceMayBeAway) {
  caricature.bundle(Reply::text(404, "none"));
  // Replaces the fixture's A-12 answer for both captures.
  style.on("POST", std::string(FakeStyleService::kReserve), Reply::text(500, "down"));
  auto a = capture({{"image", "P"}});
  auto b = capture({{"image", "P"}});
  ASSERT_TRUE(state.style_jobs->wait_idle(10s));
  std::string url_a = a["session_url"], url_b = b["session_url"];
  EXPECT_NE(url_a, url_b);
  EXPECT_TRUE(url_a.starts_with(central.base_url() + "/kiosk/result/"));
  // The local number, three digits at least.
  EXPECT_EQ(a["ticket_label"], fmt::format("{:03}", a["ticket"].get<uint32_t>()));
  auto sessions = central.requests("POST", "/api/kiosk/session");
  ASSERT_EQ(sessions.size(), 2u);
  // The two sessions may be announced in either order, so each id may match either address. The
  // slash in front makes it match the whole last path segment and not just the tail of a longer
  // id.
  for (const auto& r : sessions) {
    std::string id = nlohmann::json::parse(r.body)["session_id"];
    EXPECT_TRUE(url_a.ends_with("/" + id) || url_b.ends_with("/" + id)) << id;
  }
}

// A reprint may fetch from the style service or from the address of a finished ticket. The rule
// also holds for the target of a redirect, so an allowed address cannot lead to a foreign host.
TEST_F(KioskCapture, AReprintFetchesOnlyOurOwnPictures) {
  // A second server on an address of its own; its request count shows whether a refused picture
  // was fetched after all.
  lumivista::test::FakeHttpServer foreign;
  foreign.on("GET", "/p.png", Reply::typed(200, FakeStyleService::png_bytes(), "image/png"));
  foreign.on("GET", "/ticket.png", Reply::typed(200, FakeStyleService::png_bytes(), "image/png"));
  // 30 MiB is 31,457,280 bytes. It is declared as a PNG, so the content type gives no reason to
  // turn it down.
  style.result("big.png", Reply::typed(200, std::string(30u << 20, 'x'), "image/png"));
  style.result("page.html", Reply::typed(200, "<html>not a picture</html>", "text/html"));
  style.result("away.png", Reply::redirect(302, foreign.url("/p.png")));
  // A relative target stays on the style service and is followed; the loop below stays there too
  // but does not end in a picture.
  style.result("moved.png", Reply::redirect(302, "/api/v1/ipp/results/a.png"));
  style.result("loop.png", Reply::redirect(302, "/api/v1/ipp/results/loop.png"));
  // A finished ticket's own address may be on any host.
  uint32_t t = queue().enqueue("s", "n", "sess");
  // The address is stored on a ticket that is then marked Done, which is what makes this one
  // foreign address acceptable.
  queue().set_image_url(t, foreign.url("/ticket.png"));
  queue().set_status(t, TicketStatus::Done);

  const nlohmann::json refused = {{"error", "허용되지 않는 이미지 주소"}, {"ok", false}};
  const nlohmann::json ok = {{"ok", true}};
  auto failed = [](const std::string& cause) { return nlohmann::json({{"error", cause}, {"ok", false}}); };
  // A missing paper_type means large, while one with nothing but commas and blanks is an error.
  // Repeats are dropped before the limit of four applies: "a,a,b,c/d,a,e,f" leaves a, b, c/d, e
  // and f, and f is cut as the fifth. Tags carry ticket 0, because a reprint makes no ticket of
  // its own.
  struct Case {
    const char* name;
    nlohmann::json body;
    nlohmann::json reply;
    std::vector<std::string> tags;
  } cases[] = {
      {"no address", {{"paper_type", "large"}}, {{"error", "image_url 없음"}, {"ok", false}}, {}},
      {"address of another kind", {{"image_url", 5}}, {{"error", "image_url 없음"}, {"ok", false}}, {}},
      {"empty address", {{"image_url", ""}}, {{"error", "image_url 없음"}, {"ok", false}}, {}},
      {"a foreign host", {{"image_url", foreign.url("/p.png")}}, refused, {}},
      {"a file", {{"image_url", "file:///etc/passwd"}}, refused, {}},
      {"redirected away", {{"image_url", style.result_url("away.png")}}, refused, {}},
      // Nothing queued is never answered as sent: the cause as logged, without the query.
      {"30 MiB", {{"image_url", style.result_url("big.png")}}, failed("error decoding response body"), {}},
      {"an HTML page",
       {{"image_url", style.result_url("page.html")}},
       failed("이미지로 읽을 수 없음: unrecognised image format"),
       {}},
      {"redirected round in circles",
       {{"image_url", style.result_url("loop.png?token=SECRET")}},
       failed("error following redirect for url (" + style.result_url("loop.png") + ")"),
       {}},
      {"the style service's picture", {{"image_url", style.result_url("a.png")}}, ok, {"auto-0-large"}},
      {"redirected at home", {{"image_url", style.result_url("moved.png")}}, ok, {"auto-0-large"}},
      {"a ticket's picture, two types",
       {{"image_url", foreign.url("/ticket.png")}, {"paper_type", "large, narrow"}},
       ok,
       {"auto-0-large", "auto-0-narrow"}},
      {"repeats and more than four",
       {{"image_url", style.result_url("a.png")}, {"paper_type", "a,a,b,c/d,a,e,f"}},
       ok,
       {"auto-0-a", "auto-0-b", "auto-0-c-d", "auto-0-e"}},
      {"no paper type", {{"image_url", style.result_url("a.png")}, {"paper_type", " , "}}, failed("paper_type 비어있음"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the queue folder and the foreign server's record are emptied for each row, since an
    // earlier row may have queued jobs or fetched the ticket's picture.
    fs::remove_all(data_dir() / "pending");
    foreign.clear_requests();
    log::Capture logs;
    auto reply = kiosk_reprint(reprint(c.body), state);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json_of(reply), c.reply);
    // No wait is needed here: a reprint has written its jobs by the time it replies.
    EXPECT_EQ(pending_tags(), c.tags);
    if (c.reply == refused) {
      // Zero requests, also for the redirected row: the target must be judged before it is
      // contacted, not after the download.
      EXPECT_EQ(foreign.request_count(), 0u);
    }
  }
  // The request is logged without the address's query.
  log::Capture logs;
  kiosk_reprint(reprint({{"image_url", style.result_url("a.png?token=SECRET")}, {"paper_type", "narrow"}}), state);
  EXPECT_TRUE(logs.contains(fmt::format("[kiosk] 재인쇄 요청 (narrow) {}", style.result_url("a.png"))));
  // The query must be absent from each message of the reprint, not just from the request line
  // checked above.
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
}


// A full disk under the queue: the reprint answers with the queue's own text
// and leaves nothing half written in `pending`. The queue folder is a small
// tmpfs, mounted in the mount namespace this test runs in alone.
TEST_F(KioskCapture, AReprintIntoAFullQueueSaysSoAndLeavesNothingBehind) {
  // Mounting needs rights that a test run may lack, so the test is skipped with the reason and not
  // failed.
  if (std::string why = lumivista::test::why_not_own_pids(); !why.empty()) {
    GTEST_SKIP() << "mounts a small tmpfs as the queue folder, which only a mount namespace of the test's own allows: "
                 << why;
  }
  const fs::path pending = data_dir() / "pending";
  // The folder has to exist before the mount, as it is the mount point.
  fs::create_directories(pending);
  lumivista::test::SmallTmpfs small(pending);
  if (small.error() != 0) GTEST_SKIP() << "cannot mount a tmpfs in this namespace: " << std::strerror(small.error());
  // A picture larger than the folder: noise does not compress.
  auto noise = image::Image::filled(256, 256, 3);
  // Seed of a xorshift generator. It is fixed, so each run makes the same picture, and it must not
  // be zero, because zero would stay zero through the shifts.
  uint32_t x = 2463534242u;
  for (auto& byte : noise.data) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    byte = static_cast<uint8_t>(x);
  }
  const std::string picture = lumivista::test::png(noise);
  // The raw pixels are 256 × 256 × 3 = 196,608 bytes. The check makes sure that well over 64 KiB
  // remain after PNG encoding; a picture that fitted the folder would make the rest of the test
  // meaningless.
  ASSERT_GT(picture.size(), 64u << 10);
  style.result("noise.png", Reply::typed(200, picture, "image/png"));

  log::Capture logs;
  auto reply = kiosk_reprint(reprint({{"image_url", style.result_url("noise.png")}, {"paper_type", "large,narrow"}}), state);
  EXPECT_EQ(reply.status, 200);
  // Two paper types were asked for, but the reply carries one error text, the system's own for a
  // full disk.
  EXPECT_EQ(json_of(reply), nlohmann::json({{"error", "No space left on device"}, {"ok", false}}));
  EXPECT_TRUE(logs.contains("[kiosk] 티켓 0 large 큐 실패: No space left on device"));
  // Lists whatever is in the folder, where pending_tags() would pass over files without the .json
  // ending, such as a partly written one.
  EXPECT_EQ(lumivista::test::entry_names(pending), std::vector<std::string>{});

  // A styled portrait whose prints cannot be queued is done all the same:
  // the picture exists, and its reprint says whether it printed.
  caricature.bundle(Reply::text(404, "none"));
  // From here the styling itself yields the oversized picture, so the same failure is met by the
  // automatic print after a capture.
  style.on("POST", std::string(FakeStyleService::kGenerate), FakeStyleService::generated(style.result_url("noise.png")));
  auto capture_reply = capture({{"image", "P"}});
  ASSERT_TRUE(state.style_jobs->wait_idle(10s));
  uint32_t ticket = capture_reply["ticket"];
  // The log capture started for the reprint is still active, so it also holds the job's messages.
  // This one is told apart by its ticket number.
  EXPECT_TRUE(logs.contains(fmt::format("[kiosk] 티켓 {} large 큐 실패: No space left on device", ticket)));
  auto tickets = queue().snapshot();
  auto it = std::find_if(tickets.begin(), tickets.end(), [&](const auto& t) { return t.ticket == ticket; });
  // Fatal, because the iterator is dereferenced below.
  ASSERT_NE(it, tickets.end());
  EXPECT_EQ(it->status, TicketStatus::Done);
  EXPECT_EQ(lumivista::test::entry_names(pending), std::vector<std::string>{});
}

}  // namespace
}  // namespace lumivista::web_admin
