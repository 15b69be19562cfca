/*
 * Drives the HTTP client against servers on the loopback interface and checks both what the caller
 * gets back and what went over the wire. Mostly a test registers replies on a fake server, calls
 * the client, then reads the recorded request; a bare socket and a TLS server stand in where a
 * refusal or the absence of a connection must be seen. Results have two layers: the outer one
 * fails when no head arrived or the request was refused, while a body that breaks after the head
 * fails inside a good response. Downloads have no inner layer, so a broken body fails the whole
 * call.
 */
#include "common/http_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "common/url.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::http {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::Reply;
namespace fs = std::filesystem;

// Names come in the order of directory_iterator, which is unspecified, so comparing with a fixed
// list works only while the folder holds at most one entry. Partial files are listed too, which is
// how leftovers of a download are noticed.
std::vector<std::string> dir_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// The fixed seed gives the same bytes on each run, so a failure can be repeated. Keeping the low 8
// bits of each draw covers the whole byte range, NUL and line ends included, so treating the body
// as text would show up.
std::string random_bytes(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// A port on 127.0.0.1 that nobody else can take while the object lives:
// bound but not listening (connecting is refused), or listening and never
// accepting (a connection waits in its queue, so whether anyone came is
// known without serving).
class LoopbackPort {
 public:
  enum class Mode { Refusing, Listening };
  explicit LoopbackPort(Mode mode) {
    // Non-blocking, so that accept in anyone_came returns at once when the queue is empty instead
    // of hanging the test.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // Zeroed, so the port asked for is 0 and the kernel picks a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // With a backlog the kernel completes connections by itself, and a client can connect although
    // nothing here calls accept until anyone_came.
    if (mode == Mode::Listening) ::listen(fd_, 16);
    // getsockname overwrites the address with the one really bound; before that call the port in
    // it is still 0.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closing gives the port back, so the object has to outlive the requests aimed at it.
  ~LoopbackPort() { ::close(fd_); }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Takes one waiting connection off the queue and closes it, so two connections give true twice.
  // In Refusing mode the socket does not listen, accept fails and the answer is false.
  bool anyone_came() const {
    int peer = ::accept(fd_, nullptr, nullptr);
    if (peer < 0) return false;
    ::close(peer);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(HttpClient, GetReadsStatusHeadersAndBody) {
  FakeHttpServer server;
  Reply reply = Reply::text(200, "hello");
  reply.headers.emplace_back("X-Answer", "42");
  server.on("GET", "/hello", reply);

  Client client;
  auto r = client.get(server.url("/hello"), {{"X-API-Key", "k1"}});
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->status_line(), "200 OK");
  EXPECT_TRUE(r->is_success());
  ASSERT_TRUE(r->body);
  EXPECT_EQ(*r->body, "hello");
  // The lookup uses another case than the reply did, since header names compare without regard to
  // case.
  EXPECT_EQ(r->header("x-answer"), "42");
  EXPECT_EQ(r->url, server.url("/hello"));

  auto req = server.last_request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->header("X-API-Key"), "k1");
  // The caller gave no Accept header, so this one comes from the client's own defaults; no
  // User-Agent is added alongside it.
  EXPECT_EQ(req->header("Accept"), "*/*");
  EXPECT_FALSE(req->header("User-Agent"));
  EXPECT_TRUE(req->body.empty());
}

TEST(HttpClient, SendsBodiesWithEachMethod) {
  FakeHttpServer server;
  server.on_any([](const test::RecordedRequest&) { return Reply::json(200, "{}"); });
  Client client({.default_headers = {{"Accept", "*/*"}, {"X-Device", "d1"}}});
  // Holds non-ASCII text, so the comparison of bodies below also shows that the UTF-8 bytes go out
  // unchanged.
  const std::string json = R"({"deviceId":"기기","status":"completed"})";

  // The call is kept as a closure so that different client methods run through the same checks. A
  // content_type of nullopt demands that the header is absent, not merely empty.
  struct Case {
    const char* method;
    std::function<Result<Response>()> call;
    std::string body;
    std::optional<std::string> content_type;
  };
  const std::string url = server.url("/print/job/J1/status");
  const Case cases[] = {
      {"POST", [&] { return client.post_json(url, json); }, json, "application/json"},
      {"PUT", [&] { return client.put_json(url, json); }, json, "application/json"},
      {"DELETE", [&] { return client.del(url); }, "", std::nullopt},
      {"POST", [&] { return client.send({.method = Method::Post, .url = url}); }, "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Without this, last_request could hand back the request of the previous case if the current
    // one never arrived.
    server.clear_requests();
    auto r = c.call();
    ASSERT_TRUE(r) << c.method << ": " << r.error().full();
    auto req = server.last_request();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, c.method);
    EXPECT_EQ(req->target, "/print/job/J1/status");
    EXPECT_EQ(req->body, c.body) << c.method;
    EXPECT_EQ(req->header("Content-Type"), c.content_type) << c.method;
    EXPECT_EQ(req->header("X-Device"), "d1");
    // An Expect header would make the client hold back the body until the server sends an interim
    // reply.
    EXPECT_FALSE(req->header("Expect"));
  }
}

TEST(HttpClient, PostsMultipartPartsInOrder) {
  FakeHttpServer server;
  server.on("POST", "/generate-and-print", Reply::json(200, "{}"));
  Client client;
  // The length is given because the third byte is NUL: built from the bare literal, the string
  // would end after two bytes. Four escaped bytes and four letters make 8.
  std::string photo("\xFF\xD8\x00\x01jpeg", 8);
  auto r = client.post_form(server.url("/generate-and-print"),
                            {FormPart::file("photo", photo, "photo.jpg", "image/jpeg"),
                             FormPart::text("style", "sketch"), FormPart::text("copies", "1")},
                            {{"X-API-Key", "secret"}});
  ASSERT_TRUE(r) << r.error().full();
  auto req = server.last_request();
  ASSERT_TRUE(req);
  // Only the prefix is compared, as the boundary is the client's choice.
  EXPECT_TRUE(req->header("Content-Type")->starts_with("multipart/form-data; boundary="));
  // The fake server records a multipart request as parts and leaves the plain body empty.
  EXPECT_TRUE(req->body.empty());
  // An ASSERT rather than an EXPECT, because the loop below indexes three parts.
  ASSERT_EQ(req->parts.size(), 3u);
  // Text parts must carry neither a file name nor a content type of their own; both are recorded
  // as empty.
  const test::RecordedPart expected[] = {
      {"photo", "photo.jpg", "image/jpeg", photo}, {"style", "", "", "sketch"}, {"copies", "", "", "1"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(req->parts[i].name, expected[i].name);
    EXPECT_EQ(req->parts[i].filename, expected[i].filename);
    EXPECT_EQ(req->parts[i].content_type, expected[i].content_type);
    EXPECT_EQ(req->parts[i].content, expected[i].content);
  }
}

TEST(HttpClient, SendsTheTargetAsTheAddressParses) {
  FakeHttpServer server;
  Client client;
  struct Case {
    std::string address;
    std::string target;
  };
  const std::string base = server.base_url();
  // The expected targets show the rules: joining "/api/" with "/print" keeps both slashes, the
  // fragment from "#" on is dropped, and "/x/../y/./z/" resolves to "/y/z/". A space becomes %20
  // and a three-byte character becomes three percent escapes, while a percent escape that
  // build_query already made is not escaped again.
  const Case cases[] = {
      {base + "/api/public/stores?" + url::build_query({{"album_id", "A 1&x=y"}, {"since", "2024-01-01T00:00:00Z"}}),
       "/api/public/stores?album_id=A%201%26x%3Dy&since=2024-01-01T00%3A00%3A00Z"},
      {url::join(base + "/api/", "/print/job/J1/status"), "/api//print/job/J1/status"},
      {url::join(base, "/print/job//status"), "/print/job//status"},
      {base + "/api/public/stores?album_id=a b\"c&include_deleted=1", "/api/public/stores?album_id=a%20b%22c&include_deleted=1"},
      {base + "/print/job/a?b#c/status", "/print/job/a?b"},
      {base + "/x/../y/./z/\xEA\xB0\x80", "/y/z/%EA%B0%80"},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    // No reply is registered for these paths; the status does not matter, only the target that the
    // server recorded.
    auto r = client.get(c.address);
    ASSERT_TRUE(r) << c.address << ": " << r.error().full();
    auto req = server.last_request();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->target, c.target) << c.address;
  }
}

TEST(HttpClient, StatusCodesCarryTheirReasonPhrases) {
  struct Case {
    int status;
    const char* line;
    const char* status_error;  // prefix of error_for_status, empty when none
  };
  // A redirect such as 302 is neither a success nor an error for error_for_status; errors begin
  // with the 4xx codes, and the wording tells client errors from server errors. A code without a
  // known phrase still gets a line, as 599 shows.
  const Case cases[] = {
      {204, "204 No Content", ""},
      {302, "302 Found", ""},
      {404, "404 Not Found", "HTTP status client error (404 Not Found) for url ("},
      {410, "410 Gone", "HTTP status client error (410 Gone) for url ("},
      {500, "500 Internal Server Error", "HTTP status server error (500 Internal Server Error) for url ("},
      {503, "503 Service Unavailable", "HTTP status server error (503 Service Unavailable) for url ("},
      {599, "599 <unknown status code>", "HTTP status server error (599 <unknown status code>) for url ("},
  };
  FakeHttpServer server;
  // The path picks the status: "/404" without its slash is 404, so one handler serves the whole
  // table.
  server.on_any([](const test::RecordedRequest& req) { return Reply::text(std::stoi(req.path.substr(1)), "body"); });
  Client client;
  for (const auto& c : cases) {
    auto r = client.get(server.url("/" + std::to_string(c.status)));
    ASSERT_TRUE(r) << c.status << ": " << r.error().full();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->status_line(), c.line);
    // Integer division leaves the first digit: 204 / 100 is 2 and counts as success, 302 / 100 is
    // 3 and does not.
    EXPECT_EQ(r->is_success(), c.status / 100 == 2);
    auto st = r->error_for_status();
    if (*c.status_error) {
      ASSERT_FALSE(st) << c.status;
      EXPECT_EQ(st.error().to_string(), std::string(c.status_error) + server.url("/" + std::to_string(c.status)) + ")");
    } else {
      EXPECT_TRUE(st) << c.status;
    }
  }
  // The free functions need no response, so they are checked without a request.
  EXPECT_EQ(status_line(418), "418 I'm a teapot");
  // reason_phrase reports a missing phrase as no value; the "<unknown status code>" text belongs
  // to status_line.
  EXPECT_FALSE(reason_phrase(299));
}

TEST(HttpClient, TimeOutBeforeTheHeadIsASendError) {
  FakeHttpServer server;
  Reply slow = Reply::text(200, "late");
  // Ten times the client's time-out of 150 ms, so the head cannot arrive in time even on a slow
  // machine.
  slow.delay = 1500ms;
  server.on("GET", "/slow", slow);
  Client client({.timeout = 150ms});
  auto start = std::chrono::steady_clock::now();
  auto r = client.get(server.url("/slow"));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "error sending request for url (" + server.url("/slow") + ")");
  // Two links: the message naming the address, and the cause beneath it.
  ASSERT_EQ(r.error().chain().size(), 2u);
  EXPECT_NE(r.error().root_cause().find("timed out"), std::string::npos) << r.error().root_cause();
  // The bound lies between the time-out of 150 ms and the reply at 1500 ms, so passing means that
  // the client gave up by itself and did not wait for the server.
  EXPECT_LT(elapsed, 1000ms);

  // A per-request time-out overrides the client's.
  Client patient({.timeout = 5000ms});
  // Under the client's own 5000 ms the reply at 1500 ms would have succeeded, so the failure shows
  // that the 100 ms of the request won.
  auto r2 = patient.send({.url = server.url("/slow"), .timeout = 100ms});
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().to_string().starts_with("error sending request for url ("));
}

TEST(HttpClient, TimeOutWhileReadingTheBodyKeepsTheHead) {
  FakeHttpServer server;
  Reply stalled = Reply::text(200, std::string(100, 'x'));
  // The head and 10 of the 100 bytes go out, then a pause far longer than the client's 200 ms
  // begins.
  stalled.stall_after = 10;
  stalled.stall = 1500ms;
  server.on("GET", "/stall", stalled);
  Client client({.timeout = 200ms});
  auto r = client.get(server.url("/stall"));
  // The outer result is good because the head had arrived. Callers therefore have to check the
  // body separately before using it, even with a status of 200.
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->status, 200);
  ASSERT_FALSE(r->body);
  EXPECT_EQ(r->body.error().to_string(), "error decoding response body");
  EXPECT_EQ(r->body.error().chain().size(), 2u);
}

TEST(HttpClient, RefusesOtherSchemesWithoutSendingAnything) {
  FakeHttpServer server;
  server.on_any([](const test::RecordedRequest&) { return Reply::text(200, "no"); });
  Client client;
  // The addresses name a live server that answers everything, so a scheme let through by mistake
  // could show in its request count.
  const std::string hostport = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string address;
    std::string error;
  };
  // The first three parse as addresses and are named in the error. The others, lacking a scheme or
  // having a malformed port, do not parse, so the message carries no address.
  const Case cases[] = {
      {"ftp://" + hostport + "/x", "builder error for url (ftp://" + hostport + "/x)"},
      {"file:///etc/passwd", "builder error for url (file:///etc/passwd)"},
      {"gopher://" + hostport + "/", "builder error for url (gopher://" + hostport + "/)"},
      {"127.0.0.1/x", "builder error"},
      {"", "builder error"},
      {"http://" + hostport + ":99999/", "builder error"},
  };
  for (const auto& c : cases) {
    auto r = client.get(c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().to_string(), c.error);
    // The message alone says little, so at least one cause has to stand beneath it.
    EXPECT_GE(r.error().chain().size(), 2u);
  }
  auto bad_header = client.get(server.url("/x"), {{"X-Evil", "a\r\nHost: elsewhere"}});
  ASSERT_FALSE(bad_header);
  EXPECT_EQ(bad_header.error().to_string(), "builder error");
  // Checked last, so it covers the refused addresses and the refused header alike.
  EXPECT_EQ(server.request_count(), 0u);
}

// A header name or value holding CR or LF would end its line (adding a
// header, or ending the request's head), NUL would cut it short: whatever
// the caller or its peer put there, the request is refused whole, with an
// error that names the header and never its value, and not even a
// connection is made. The same for every way a request goes out.
TEST(HttpClient, AHeaderHoldingCrLfOrNulIsRefusedBeforeAnythingIsSent) {
  using namespace std::string_literals;
  // The header's value is left out of this message, while an invalid name is shown with its
  // control characters escaped, so LF appears as a backslash and an n.
  const std::string bad_value = "invalid header value (holding CR, LF or NUL) of X-API-Key";
  const std::string bad_name = "invalid header name (empty, or holding a colon, CR, LF or NUL): ";
  // The cases with NUL use the s suffix, which keeps the full length: the value is 8 characters
  // long. A plain literal would be cut at the NUL and pass as a valid "KEY".
  struct Case {
    const char* what;
    Headers headers;
    std::string error;
  } cases[] = {
      {"a value ending in LF", {{"X-API-Key", "KEY-2\n"}}, bad_value},
      {"a value ending in CR LF", {{"X-API-Key", "KEY-9\r\n"}}, bad_value},
      {"a CR alone inside a value", {{"X-API-Key", "KEY\rtail"}}, bad_value},
      {"a header smuggled into a value", {{"X-API-Key", "k\r\nHost: elsewhere"}}, bad_value},
      {"a NUL inside a value", {{"X-API-Key", "KEY\0tail"s}}, bad_value},
      {"a name with LF", {{"X-A\nB", "v"}}, bad_name + "X-A\\nB"},
      {"a name with CR", {{"X-A\rB", "v"}}, bad_name + "X-A\\rB"},
      {"a name with NUL", {{"X-A\0B"s, "v"}}, bad_name + "X-A\\u0000B"},
      {"a name with a colon", {{"X-A:B", "v"}}, bad_name + "X-A:B"},
      {"no name", {{"", "v"}}, bad_name},
      {"one bad header among good ones", {{"Accept", "*/*"}, {"X-API-Key", "KEY\n"}}, bad_value},
  };
  // Listening rather than refusing, so that a connection attempt would succeed and leave a trace
  // in the queue.
  LoopbackPort port(LoopbackPort::Mode::Listening);
  const test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Short time-outs, so a request that does go out fails fast.
    Client client({.timeout = 2s});
    // A constructor has no result to return, so bad default headers surface as the error of the
    // first request made with them.
    Client with_defaults({.timeout = 2s, .default_headers = c.headers});
    // Generic because responses and downloads have different result types. A failed ASSERT leaves
    // only this lambda, so the remaining calls of the case still run.
    auto refused = [&](const auto& r) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "builder error");
      EXPECT_EQ(r.error().root_cause(), c.error);
    };
    refused(client.get(port.url("/styles"), c.headers));
    refused(client.send(Request::json(Method::Post, port.url("/ticket/reserve"), "{}", c.headers)));
    refused(with_defaults.get(port.url("/styles")));
    refused(client.download_to_file(port.url("/file"), dir.path() / "file", {.headers = c.headers}));
    // One look after the four calls is enough, since a connection made by any of them would still
    // be waiting in the queue.
    EXPECT_FALSE(port.anyone_came());
  }
  // The refused downloads must not have created a file either, not even a temporary one.
  EXPECT_TRUE(dir_entries(dir.path()).empty());
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAskedAndOnlyToHttp) {
  FakeHttpServer server;
  server.on("GET", "/old", Reply::redirect(302, "/new"));
  server.on("GET", "/new", Reply::text(200, "moved"));
  server.on("GET", "/evil", Reply::redirect(302, "file:///etc/passwd"));
  server.on("GET", "/loop", Reply::redirect(302, "/loop"));

  // By default a redirect is an ordinary response, and the caller sees its status and Location as
  // sent.
  auto plain = Client().get(server.url("/old"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->header("Location"), "/new");

  // Three hops are plenty for /old, which needs one, while /loop points at itself and runs into
  // the limit.
  Client following({.follow_redirects = true, .max_redirects = 3});
  auto moved = following.get(server.url("/old"));
  ASSERT_TRUE(moved) << moved.error().full();
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(*moved->body, "moved");
  // The response reports the final address, with the relative Location made absolute.
  EXPECT_EQ(moved->url, server.url("/new"));

  for (const char* path : {"/evil", "/loop"}) {
    auto r = following.get(server.url(path));
    ASSERT_FALSE(r) << path;
    // The error names the address that was asked for, not the one the redirect pointed to.
    EXPECT_EQ(r.error().to_string(), "error following redirect for url (" + server.url(path) + ")") << r.error().full();
  }
}

TEST(HttpClient, ACallersRedirectRuleIsAskedBeforeTheRequestIsSent) {
  FakeHttpServer server, other;
  other.on("GET", "/there", Reply::text(200, "elsewhere"));
  server.on("GET", "/away", Reply::redirect(302, other.url("/there")));
  server.on("GET", "/stale", Reply::redirect(304, other.url("/there")));  // followed too
  server.on("GET", "/old", Reply::redirect(307, "/new"));
  server.on("GET", "/new", Reply::text(200, "moved"));
  // Declared before the client, whose rule holds a reference to it.
  std::vector<std::string> asked;
  Client client({.follow_redirects = true,
                 .redirect_rule = [&](const url::Url& from, const url::Url& to) {
                   asked.push_back(from.serialize() + " -> " + to.serialize());
                   return to.port == from.port;
                 }});
  for (const char* path : {"/away", "/stale"}) {
    auto refused = client.get(server.url(path));
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().to_string(), "error following redirect for url (" + server.url(path) + ")");
    // The root cause names the refused target, whereas the message above it names the address
    // requested.
    EXPECT_EQ(refused.error().root_cause(), "redirect to " + other.url("/there") + " refused");
  }
  // The other server saw nothing, so the rule was asked before the next request was sent and not
  // after.
  EXPECT_EQ(other.request_count(), 0u);
  // Downloads obey the same rule. The temporary folder lives until the end of this statement, so
  // it exists for the whole call.
  auto download = client.download_to_file(server.url("/away"), test::TempDir().path() / "x");
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error().to_string(), "error following redirect for url (" + server.url("/away") + ")");
  EXPECT_EQ(other.request_count(), 0u);

  auto moved = client.get(server.url("/old"));
  ASSERT_TRUE(moved && moved->body) << (moved ? "" : moved.error().full());
  EXPECT_EQ(*moved->body, "moved");
  // The rule gets absolute addresses on both sides, although the server sent only "/new".
  EXPECT_EQ(asked.back(), server.url("/old") + " -> " + server.url("/new"));
}

TEST(HttpRedirects, NeverFromHttpsToPlainHttpNorToAnotherScheme) {
  // Another host is fine, and so is moving up from http to https. Going from https to http is
  // refused even on the same host, because the exchange would continue unencrypted.
  struct Case {
    const char* from;
    const char* to;
    bool permitted;
  } cases[] = {
      {"http://a.example/x", "http://b.example/y", true},
      {"http://a.example/x", "https://a.example/x", true},
      {"https://a.example/x", "https://b.example/y", true},
      {"https://a.example/x", "http://a.example/x", false},
      {"https://a.example:8443/x", "http://b.example:8080/y", false},
      {"http://a.example/x", "file:///etc/passwd", false},
      {"https://a.example/x", "ftp://a.example/x", false},
  };
  for (const auto& c : cases) {
    auto from = url::parse(c.from);
    auto to = url::parse(c.to);
    ASSERT_TRUE(from && to) << c.to;
    EXPECT_EQ(redirect_permitted(*from, *to), c.permitted) << c.from << " -> " << c.to;
  }
}

TEST(HttpClient, BodiesOverTheCapAreRefused) {
  FakeHttpServer server;
  server.on("GET", "/sized", Reply::text(200, std::string(5000, 'a')));
  // A chunked reply announces no length, so the excess shows only while bytes are counted; the
  // sized reply states its 5000 in the head. Both ways have to end in the same error.
  Reply chunked = Reply::text(200, std::string(5000, 'b'));
  chunked.chunked = true;
  server.on("GET", "/chunked", chunked);

  Client client({.max_body_bytes = 1000});
  for (const char* path : {"/sized", "/chunked"}) {
    auto r = client.get(server.url(path));
    // Exceeding the cap spoils only the body; the status and headers stay usable.
    ASSERT_TRUE(r) << path << ": " << r.error().full();
    ASSERT_FALSE(r->body) << path;
    EXPECT_EQ(r->body.error().to_string(), "error decoding response body");
    EXPECT_EQ(r->body.error().root_cause(), "response body exceeds the limit of 1000 bytes");
    // Lets a caller tell an oversized body from other body failures without comparing messages.
    EXPECT_TRUE(r->body_over_cap);
  }
  // The per-request cap overrides the client's, both ways.
  auto larger = client.send({.url = server.url("/chunked"), .max_body_bytes = 5000});
  // A body of 5000 bytes passes a cap of 5000, so the limit is inclusive.
  ASSERT_TRUE(larger && larger->body);
  EXPECT_EQ(larger->body->size(), 5000u);
  // One byte less than the body, on a client without a cap of its own in its settings, is already
  // refused.
  auto smaller = Client().send({.url = server.url("/sized"), .max_body_bytes = 4999});
  ASSERT_TRUE(smaller);
  EXPECT_FALSE(smaller->body);
  EXPECT_FALSE(larger->body_over_cap);
}

TEST(HttpClient, RequestsOfOneClientReuseItsConnections) {
  FakeHttpServer server;
  server.on("GET", "/a", Reply::text(200, "a"));
  Client client;
  Client copy = client;
  ASSERT_TRUE(client.get(server.url("/a")));
  ASSERT_TRUE(copy.get(server.url("/a")));
  // The first client still holds its connection open here, so a new connection cannot get the same
  // local port.
  ASSERT_TRUE(Client().get(server.url("/a")));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The port on the client's side identifies the connection: equal ports mean that the second
  // request travelled over the first one's connection.
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port) << "a copy shares the pool";
  EXPECT_NE(requests[0].remote_port, requests[2].remote_port) << "another client has its own";
}

TEST(HttpClient, AnErrorBodyIsLeftUnreadWhenAsked) {
  FakeHttpServer server;
  // Only 10 of the 100,000 bytes come before a pause of 5 seconds, so an attempt to read the body
  // would run into the time-out of 2 seconds.
  Reply stalled = Reply::text(404, std::string(100'000, 'x'));
  stalled.stall_after = 10;
  stalled.stall = std::chrono::seconds(5);
  server.on("GET", "/missing", stalled);
  server.on("GET", "/ok", Reply::text(200, "fine"));
  Client client({.timeout = std::chrono::milliseconds(2000)});
  auto start = std::chrono::steady_clock::now();
  auto missing = client.send({.url = server.url("/missing"), .read_error_body = false});
  ASSERT_TRUE(missing) << missing.error().full();
  EXPECT_EQ(missing->status, 404);
  // A body left unread is present and empty, not an error, so the status is what tells the caller
  // that content may have been skipped.
  ASSERT_TRUE(missing->body);
  EXPECT_EQ(*missing->body, "");
  // Below the 2000 ms time-out, which proves that the call returned without waiting for the body.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // The option concerns error statuses only; a 200 is read in full.
  auto found = client.send({.url = server.url("/ok"), .read_error_body = false});
  ASSERT_TRUE(found && found->body);
  EXPECT_EQ(*found->body, "fine");
}

TEST(HttpClient, DownloadStreamsAWholeBodyToTheTarget) {
  FakeHttpServer server;
  const std::string video = random_bytes(300'000);
  Reply ok = Reply::text(200, video);
  ok.content_type = "video/mp4";
  server.on("GET", "/album.mp4", ok);
  Reply chunked = ok;
  chunked.chunked = true;
  server.on("GET", "/chunked.mp4", chunked);
  server.on("GET", "/missing.mp4", Reply::text(404, "gone"));
  test::TempDir dir;
  Client client;

  for (const char* path : {"/album.mp4", "/chunked.mp4"}) {
    fs::path target = dir / "album.mp4";
    // Removes the file of the previous round, which would otherwise satisfy the checks of the
    // second path. On the first round there is nothing to remove, and fs::remove accepts that.
    fs::remove(target);
    auto r = client.download_to_file(server.url(path), target);
    ASSERT_TRUE(r) << path << ": " << r.error().full();
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->written);
    EXPECT_EQ(r->bytes, video.size());
    EXPECT_EQ(test::read_file(target), video);
    // Nothing but the target may remain, so a temporary file left beside it would fail here.
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"album.mp4"});
  }

  auto missing = client.download_to_file(server.url("/missing.mp4"), dir / "missing.mp4");
  // A 404 is a completed exchange and not a failed call. Callers have to look at written, because
  // no file appears for it.
  ASSERT_TRUE(missing) << missing.error().full();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->status_line(), "404 Not Found");
  EXPECT_FALSE(missing->written);
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"album.mp4"});
}

TEST(HttpClient, AFailedDownloadLeavesNothing) {
  FakeHttpServer server;
  const std::string video = random_bytes(200'000);
  Reply cut = Reply::text(200, video);
  // Half of the 200,000 bytes arrive before the connection drops. The sized reply then falls short
  // of its announced length, and the chunked one lacks its closing chunk.
  cut.cut_after = 100'000;
  server.on("GET", "/cut", cut);
  Reply cut_chunked = cut;
  cut_chunked.chunked = true;
  server.on("GET", "/cut-chunked", cut_chunked);
  Reply stalled = Reply::text(200, video);
  stalled.stall_after = 50'000;
  stalled.stall = 1500ms;
  server.on("GET", "/stall", stalled);
  server.on("GET", "/big", Reply::text(200, video));
  test::TempDir dir;
  Client client;

  struct Case {
    const char* path;
    DownloadOptions options;
    const char* cause;  // part of the root cause
  };
  // The read time-out of 150 ms limits the gap between pieces of data, and the stall of 1500 ms
  // exceeds it; /big breaks a cap of 1000 with 200,000 bytes.
  const Case cases[] = {
      {"/cut", {}, ""},
      {"/cut-chunked", {}, ""},
      {"/stall", {.read_timeout = 150ms}, "no data received for 150 milliseconds"},
      {"/big", {.max_bytes = 1000}, "response body exceeds the limit of 1000 bytes"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = client.download_to_file(server.url(c.path), dir / "album.mp4", c.options);
    ASSERT_FALSE(r) << c.path;
    // A body failure is the outer error here, unlike with get, because a download returns no body
    // that could carry it.
    EXPECT_EQ(r.error().to_string(), "error decoding response body") << c.path;
    EXPECT_NE(r.error().root_cause().find(c.cause), std::string::npos) << r.error().root_cause();
    // The folder has to be empty after every case, although some data had been received by then in
    // the cut and stalled ones.
    EXPECT_TRUE(dir_entries(dir.path()).empty()) << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms) << c.path;
  }

  // A head that never comes is a send error, also for downloads.
  Reply late = Reply::text(200, "x");
  late.delay = 1500ms;
  server.on("GET", "/late", late);
  // The overall time-out ends this wait, as no read time-out is set.
  auto r = client.download_to_file(server.url("/late"), dir / "album.mp4", {.timeout = 150ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "error sending request for url (" + server.url("/late") + ")");
  EXPECT_TRUE(dir_entries(dir.path()).empty());

  // A folder that cannot take the file is the file system's error.
  auto nowhere = client.download_to_file(server.url("/big"), dir / "no-such-dir" / "album.mp4");
  ASSERT_FALSE(nowhere);
  EXPECT_NE(nowhere.error().full().find("No such file or directory"), std::string::npos) << nowhere.error().full();
}

TEST(HttpClient, RefusedConnectionIsASendErrorWithItsCause) {
  // The port is held without listening, so the kernel refuses at once and no other process can
  // start serving there in the middle of the test.
  LoopbackPort port(LoopbackPort::Mode::Refusing);
  const std::string address = "http://127.0.0.1:" + std::to_string(port.port()) + "/print/job/J1/claim";
  for (int i = 0; i < 2; ++i) {
    auto r = i == 0 ? Client().post_json(address, "{}") : Client().get(address);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "error sending request for url (" + address + ")");
    ASSERT_EQ(r.error().chain().size(), 2u);
    EXPECT_NE(r.error().root_cause().find(std::to_string(port.port())), std::string::npos) << r.error().root_cause();
  }
  auto d = Client().download_to_file(address, test::TempDir().path() / "x");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), "error sending request for url (" + address + ")");

  // A password in the address never shows in the error.
  const std::string hostport = "127.0.0.1:" + std::to_string(port.port());
  auto secret = Client().get("http://kiosk:s3cret@" + hostport + "/x");
  ASSERT_FALSE(secret);
  // The user name stays visible and only the password is masked.
  EXPECT_EQ(secret.error().to_string(), "error sending request for url (http://kiosk:***@" + hostport + "/x)");
  // full() is searched as well, so the password may not slip in through a cause further down.
  EXPECT_EQ(secret.error().full().find("s3cret"), std::string::npos);
}

// A self-signed certificate for 127.0.0.1, made on the spot.
struct SelfSigned {
  // Members are initialised before the constructor's body runs, so the key and the certificate
  // both exist when it fills them in.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  SelfSigned() {
    // The field counts from zero, so 2 means version 3, which certificates with extensions need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from a minute ago until an hour from now, so a small difference between clocks cannot
    // make it "not yet valid".
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject being the same name is what makes it self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // An address is matched against the subject alternative name, so with this entry the host fits
    // and the missing trust is left as the reason for refusal.
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1")) {
      X509_add_ext(cert, ext, -1);
      // X509_add_ext stores a copy, so the extension made here still has to be freed.
      X509_EXTENSION_free(ext);
    }
    // Comes last because the signature covers the fields set above; a later change would
    // invalidate it.
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TEST(HttpClient, UntrustedCertificatesAreRefused) {
  SelfSigned pki;
  httplib::SSLServer tls(pki.cert, pki.key);
  ASSERT_TRUE(tls.is_valid());
  // Atomic, since the handler runs on a thread of the server while the test reads the count.
  std::atomic<int> served{0};
  tls.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("secret", "text/plain");
  });
  // Binding before the thread starts makes the port known here; listen_after_bind then blocks
  // until stop is called.
  int port = tls.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&] { tls.listen_after_bind(); });
  while (!tls.is_running()) std::this_thread::sleep_for(1ms);

  const std::string address = "https://127.0.0.1:" + std::to_string(port) + "/";
  auto r = Client({.timeout = 5000ms}).get(address);
  // Stopped and joined before the ASSERT below, which returns on failure: destroying a thread that
  // is still joinable would end the whole program.
  tls.stop();
  thread.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "error sending request for url (" + address + ")");
  EXPECT_NE(r.error().root_cause().find("certificate"), std::string::npos) << r.error().root_cause();
  // The handshake broke off before the request was sent, so the handler never ran.
  EXPECT_EQ(served.load(), 0);
}

TEST(HttpClient, ProxyVariablesApplyExceptForNoProxyHosts) {
  FakeHttpServer target;
  target.on("GET", "/x", Reply::text(200, "direct"));
  FakeHttpServer proxy;
  proxy.on_any([](const test::RecordedRequest&) { return Reply::text(200, "proxied"); });
  const std::string proxy_url = proxy.base_url();
  // Created before the variables are set, so the loop below passes only if they are looked up for
  // each request and not once at construction.
  Client client;

  {
    // The test main lists 127.0.0.1 in NO_PROXY and no_proxy.
    test::ScopedEnv upper("HTTP_PROXY", proxy_url.c_str());
    auto r = client.get(target.url("/x"));
    ASSERT_TRUE(r && r->body);
    EXPECT_EQ(*r->body, "direct");
  }
  for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy"}) {
    test::ScopedEnv set(var, proxy_url.c_str());
    test::ScopedEnv lower("no_proxy", nullptr);
    test::ScopedEnv upper("NO_PROXY", nullptr);
    auto r = client.get(target.url("/x"));
    ASSERT_TRUE(r && r->body) << var;
    EXPECT_EQ(*r->body, "proxied") << var;
    auto req = proxy.last_request();
    ASSERT_TRUE(req);
    // A plain http request through a proxy carries the full address as its target instead of just
    // the path.
    EXPECT_EQ(req->target, target.url("/x")) << var;
  }
  // One request for each of the three variables reached the proxy, and the target saw only the
  // direct one made first.
  EXPECT_EQ(proxy.request_count(), 3u);
  EXPECT_EQ(target.request_count(), 1u);
}

TEST(HttpClient, OneClientServesManyThreads) {
  FakeHttpServer server;
  // Echoing the path makes a mix-up between threads visible, as each request expects an answer
  // that no other one gets.
  server.on_any([](const test::RecordedRequest& req) { return Reply::text(200, req.path); });
  Client client;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run;
    // the client, server and counter are shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto r = client.get(server.url(path));
        if (r && r->body && *r->body == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads with 10 requests each make 80.
  EXPECT_EQ(good.load(), 80);
  EXPECT_EQ(server.request_count(), 80u);
}

TEST(HttpClient, BuildChecksTheSettings) {
  EXPECT_TRUE(Client::build({.timeout = 10000ms}));
  auto negative = Client::build({.timeout = -1ms});
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().to_string(), "builder error");
  // The colon alone makes the name invalid, as it would end the name on the wire.
  EXPECT_FALSE(Client::build({.default_headers = {{"Bad Name:", "x"}}}));
}

}  // namespace
}  // namespace lumivista::http
