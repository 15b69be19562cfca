// The router and the embedded pages, called directly with our own Request
// and Reply.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/temp_dir.hpp"
#include "web_admin/auth.hpp"
#include "web_admin/pages.hpp"
#include "web_admin/router.hpp"
#include "web_admin/reply_support.hpp"

namespace lumivista::web_admin {
namespace {

namespace fs = std::filesystem;
using test::body_of;
using test::request;

// Exercises the router and the embedded pages in-process, with no socket between. Handlers made
// here answer with their own name and then each path parameter, so a reply body shows both which
// route matched and how its parameters were decoded. The page test rebuilds the expected text from
// the source folder and compares it with what is embedded, so it needs the source tree under
// LUMIVISTA_SOURCE_DIR at run time.
Router::Handler echo(std::string name) {
  return [name](const Request& req, const WebAdminState&) {
    std::string text = name;
    for (const auto& [k, v] : req.params) text += fmt::format(" {}={}", k, v);
    return Reply::text(200, text);
  };
}

TEST(WebAdminRouter, MatchesMethodAndRawPathExactly) {
  Router router;
  WebAdminState state;
  state.tokens = std::make_shared<TokenSet>();
  // Sent with each request below: without a valid token a guarded path would answer 401 and hide
  // the status the row is about.
  const std::string token = state.tokens->issue().value();
  router.attach_state(state);
  router.add_route("GET", "/api/settings", echo("get-settings"));
  router.add_route("POST", "/api/settings", echo("save-settings"));
  router.add_route("PUT", "/api/printers/{id}", echo("put-printer"));
  router.add_route("POST", "/api/printers/{id}/toggle", echo("toggle"));

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    // Left empty, it asks that the reply has no Allow value.
    const char* allow = "";
  };
  // HEAD runs the GET handler and its body is still in the Reply here. Escapes are decoded after
  // the path is split: %2e%2e arrives as the plain value "..", not as a step up. A bad escape
  // (%zz) or an empty {id} matches no route and gives 404, while a known path with another method
  // gives 405 and lists the methods added for it.
  const Case cases[] = {
      {"GET", "/api/settings", 200, "get-settings"},
      {"GET", "/api/settings?x=1", 200, "get-settings"},
      {"HEAD", "/api/settings", 200, "get-settings"},
      {"POST", "/api/settings", 200, "save-settings"},
      {"PATCH", "/api/settings", 405, "", "GET, POST"},
      {"GET", "/api/settings/", 404, ""},
      {"GET", "/api//settings", 404, ""},
      {"GET", "/API/settings", 404, ""},
      {"PUT", "/api/printers/a%20b", 200, "put-printer id=a b"},
      {"PUT", "/api/printers/%2e%2e", 200, "put-printer id=.."},
      {"PUT", "/api/printers/", 404, ""},
      {"PUT", "/api/printers/%zz", 404, ""},
      {"GET", "/api/printers/x", 405, "", "PUT"},
      {"POST", "/api/printers/x/toggle", 200, "toggle id=x"},
      {"GET", "", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    Request req = request(c.method, c.target, {{"X-Auth-Token", token}});
    Reply r = router.handle(req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body_of(r), c.body);
    EXPECT_EQ(r.headers.value("Allow"), c.allow);
  }
}

TEST(WebAdminPages, EveryPageFileIsEmbeddedWithItsPartsWrittenIn) {
  const fs::path source = fs::path(LUMIVISTA_SOURCE_DIR) / "src" / "web_admin";
  std::vector<std::pair<std::string, std::string>> parts;
  for (const auto& entry : fs::directory_iterator(source / "page_parts")) {
    // The key includes the line's newline, so the part's text takes the place of the whole line.
    parts.emplace_back("// @include " + entry.path().filename().string() + "\n",
                       lumivista::test::read_file(entry.path()));
  }
  size_t files = 0;
  size_t with_parts = 0;
  for (const auto& entry : fs::directory_iterator(source / "pages")) {
    ++files;
    std::string name = entry.path().filename().string();
    auto page = embedded_page(name);
    ASSERT_TRUE(page) << name;
    std::string expected = lumivista::test::read_file(entry.path());
    bool included = false;
    // Parts may include parts: rounds until none is left.
    for (bool replaced = true; replaced;) {
      replaced = false;
      for (const auto& [line, text] : parts) {
        // The search starts over after each replacement, so repeated lines and lines brought in by
        // a part are found too. It ends only if no part includes itself, directly or through
        // another.
        for (size_t at; (at = expected.find(line)) != std::string::npos;) {
          expected.replace(at, line.size(), text);
          included = replaced = true;
        }
      }
    }
    with_parts += included ? 1 : 0;
    EXPECT_EQ(*page, expected) << name;
    // Needed beside the comparison: an include line naming a part that is not in the folder would
    // stay in both texts and compare equal.
    EXPECT_EQ(page->find("// @include "), std::string_view::npos) << name;
  }
  // And the kiosk page's vendored QR-code library, byte for byte.
  fs::path library = source / "vendor" / "qrcode-generator" / "qrcode.js";
  ASSERT_TRUE(embedded_page("qrcode.js"));
  EXPECT_EQ(*embedded_page("qrcode.js"), lumivista::test::read_file(library));
  // The one extra is qrcode.js. A page still embedded after its source file was removed would show
  // up here.
  EXPECT_EQ(embedded_pages().size(), files + 1);
  EXPECT_GE(with_parts, 1u);
  EXPECT_FALSE(embedded_page("missing.html"));
}

}  // namespace
}  // namespace lumivista::web_admin
