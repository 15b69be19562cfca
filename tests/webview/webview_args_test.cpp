// The web view's command line and its address check, as tables.
#include <gtest/gtest.h>

#include "webview/reload_schedule.hpp"
#include "webview/webview_args.hpp"

namespace lumivista::webview {
namespace {

// Each row lists the arguments with the program's path first, then the expected parse. Two kinds
// of "no address" must stay apart: nullopt leaves the choice to the settings, while an empty
// string means --url was given without a usable value. The --URL row shows that option names are
// case-sensitive: c.test is passed over and a.test is taken.
TEST(WebViewArgs, AddressAfterTheFirstUrlAndWindowedAnywhere) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> address;
    bool windowed;
  };
  const Case cases[] = {
      {{"lumivista-webview.exe"}, std::nullopt, false},
      {{"w", "--url"}, std::nullopt, false},  // the last argument: the settings give the address
      {{"w", "--url", ""}, "", false},
      {{"w", "--url", "http://a.test", "--url", "http://b.test"}, "http://a.test", false},
      {{"w", "--windowed", "--url", "http://a.test"}, "http://a.test", true},
      {{"w", "--url", "http://a.test", "--windowed", "--windowed"}, "http://a.test", true},
      {{"w", "--url", "--windowed"}, "", true},  // an option is no address
      {{"w", "-x", "--URL", "http://c.test", "--url", "http://a.test", "extra"}, "http://a.test", false},
      {{"--windowed"}, std::nullopt, true},  // even as the program's own path
      {{"w", "--url", "  "}, "  ", false},
  };
  for (const auto& c : cases) {
    WebViewArgs a = parse_webview_args(c.args);
    // The printed argument list names the failing row, and EXPECT lets the remaining rows run.
    EXPECT_EQ(a.address, c.address) << testing::PrintToString(c.args);
    EXPECT_EQ(a.windowed, c.windowed) << testing::PrintToString(c.args);
  }
}

// The scheme must stand at the very first character, in either case. So a blank string is Missing,
// but a leading space before a good address makes it NotHttp, and httpx shows that merely starting
// with "http" is not enough.
TEST(WebViewArgs, OnlyHttpAndHttpsAddressesLoad) {
  struct Case {
    std::string address;
    AddressCheck want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/", AddressCheck::Ok},
      {"https://kiosk.test/page?x=1", AddressCheck::Ok},
      {"HTTPS://kiosk.test/", AddressCheck::Ok},
      {"", AddressCheck::Missing},
      {"   ", AddressCheck::Missing},
      {"\t\n", AddressCheck::Missing},
      {"file:///etc/passwd", AddressCheck::NotHttp},
      {"javascript:alert(1)", AddressCheck::NotHttp},
      {"kiosk.test/page", AddressCheck::NotHttp},
      {" http://kiosk.test/", AddressCheck::NotHttp},
      {"httpx://kiosk.test/", AddressCheck::NotHttp},
  };
  for (const auto& c : cases) EXPECT_EQ(check_address(c.address), c.want) << '"' << c.address << '"';
}

TEST(WebViewArgs, LoggedWithoutTheQuery) {
  // The cut runs from the question mark to the end, so a fragment after a query goes with it,
  // while a fragment without a query stays.
  EXPECT_EQ(address_for_log("http://kiosk.test/page?token=secret#top"), "http://kiosk.test/page");
  EXPECT_EQ(address_for_log("http://kiosk.test/page#top"), "http://kiosk.test/page#top");
  EXPECT_EQ(address_for_log("ftp://x/?a"), "ftp://x/");
}

TEST(ReloadSchedule, WaitsLongerAfterEachFailureUpToThirtySecondsAndStartsAgainAfterASuccess) {
  using std::chrono::seconds;
  ReloadSchedule schedule;
  std::vector<seconds> waits;
  // The wait doubles from 5 to 10 to 20 seconds; the next doubling would give 40, so it is held at
  // 30 from the fourth failure on.
  for (int i = 0; i < 6; ++i) waits.push_back(schedule.after_failure());
  EXPECT_EQ(waits, (std::vector<seconds>{seconds(5), seconds(10), seconds(20), seconds(30), seconds(30), seconds(30)}));
  schedule.after_success();
  EXPECT_EQ(schedule.after_failure(), seconds(5));
}

}  // namespace
}  // namespace lumivista::webview
