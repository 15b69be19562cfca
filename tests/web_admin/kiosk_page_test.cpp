// The kiosk's visitor page and the QR-code library it loads, over the wire:
// their headers, and the page's integrity value against the vendored file,
// so a changed library never goes out with a stale hash.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <regex>

#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "web_admin/pages.hpp"
#include "web_admin/running_server.hpp"

namespace lumivista::web_admin {
namespace {

namespace fs = std::filesystem;
using lumivista::test::raw_http;

// Gives the base64 digest in the form an integrity attribute carries after "sha384-". The 48
// digest bytes make 4 * (50 / 3) = 64 characters. EVP_EncodeBlock also writes a closing NUL, hence
// the extra byte, but leaves it out of its result, so the resize drops it.
std::string sha384_base64(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha384(), nullptr);
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(size));
  out.resize(static_cast<size_t>(written));
  return out;
}

// Points into the source tree through a path fixed at build time, so the served script is compared
// with the vendored file itself.
fs::path vendored_script() {
  return fs::path(LUMIVISTA_SOURCE_DIR) / "src" / "web_admin" / "vendor" / "qrcode-generator" / "qrcode.js";
}

// ProgramData is redirected before the server starts, and the server is destroyed before the
// folder it may use.
TEST(KioskPage, ServedWithNoStoreAloneAndItsLibraryFromThisServer) {
  lumivista::test::TempDir root{"lv-kiosk-page"};
  lumivista::test::ScopedEnv program_data{"ProgramData", (root / "pd").c_str()};
  test::RunningServer server;
  ASSERT_TRUE(server.listening());

  auto page = raw_http(server.port(), "GET", "/kiosk");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("cache-control"), "no-store");
  EXPECT_EQ(page.header("pragma"), "");
  EXPECT_EQ(page.header("expires"), "");
  EXPECT_NE(page.body.find("<title>LumiVista AI 캐리커처</title>"), std::string::npos);
  EXPECT_EQ(page.body, *embedded_page("kiosk.html"));
  auto head = raw_http(server.port(), "HEAD", "/kiosk");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("cache-control"), "no-store");

  auto script = raw_http(server.port(), "GET", "/kiosk/qrcode.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(script.header("cache-control"), "no-store");
  EXPECT_EQ(script.body, lumivista::test::read_file(vendored_script()));

  // Everything the page loads comes from its own origin.
  std::smatch src;
  std::string body = page.body;
  // The pattern contains )" and needs the "re" delimiter, or the raw string would end there.
  ASSERT_TRUE(std::regex_search(body, src, std::regex(R"re(<script src="([^"]+)" integrity="sha384-([^"]+)")re")));
  EXPECT_EQ(src[1].str(), "/kiosk/qrcode.js");
  // Hashes the bytes actually served, as a browser would before running the script.
  EXPECT_EQ(src[2].str(), sha384_base64(script.body));
  // A plain text search, so an absolute address anywhere in the page fails it, even one in a
  // comment.
  EXPECT_EQ(body.find("http://"), std::string::npos);
  EXPECT_EQ(body.find("https://"), std::string::npos);
}

}  // namespace
}  // namespace lumivista::web_admin
