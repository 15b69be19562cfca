/*
 * Pins down the texts that errors and log lines give. Two small helpers fail on purpose, one
 * wrapping the other, to show how context builds an error chain. The log tests ask a filter
 * directly which events pass, then read emitted events back through a capture, so nothing depends
 * on real log output.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"

namespace lumivista {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail("not a digit: {}", c);
  return c - '0';
}

// Passes a digit through unchanged; only a failure gains the outer text.
Result<int> parse_config(char c) { return parse_digit(c).context("설정 파일 읽기 실패: config.toml"); }

TEST(Error, ContextChainsOutermostFirst) {
  auto r = parse_config('x');
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "설정 파일 읽기 실패: config.toml");
  EXPECT_EQ(r.error().root_cause(), "not a digit: x");
  EXPECT_EQ(r.error().chain().size(), 2u);
  EXPECT_EQ(r.error().full(), "설정 파일 읽기 실패: config.toml: not a digit: x");
  EXPECT_EQ(*parse_config('7'), 7);
}

TEST(Error, SystemTextCarriesTheNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EISDIR), "Is a directory (os error 21)");
}

TEST(LogFilter, MostSpecificDirectiveWins) {
  // The longest matching target decides, wherever it stands in the list. Info on
  // lumivista::printer::serial is refused by the warn directive although lumivista=debug would let
  // it pass. A match must end at a boundary: lumivista_printer falls under lumivista, but
  // lumivistax gets only the bare info.
  log::Filter f("lumivista=debug,info,lumivista::printer=warn");
  struct Case {
    log::Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {log::Level::Debug, "lumivista", true},
      {log::Level::Debug, "lumivista::config", true},
      {log::Level::Debug, "lumivista_printer", true},
      {log::Level::Debug, "lumivistax", false},
      {log::Level::Info, "lumivistax", true},
      {log::Level::Info, "lumivista::printer::serial", false},
      {log::Level::Warn, "lumivista::printer::serial", true},
      {log::Level::Trace, "lumivista", false},
      {log::Level::Debug, "other", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled) << c.target;
  }
  EXPECT_FALSE(log::Filter("off").enabled(log::Level::Error, "x"));
}

TEST(LogCapture, SeesEveryEventWithItsTarget) {
  // With the filter off, both events must still reach the capture, debug included.
  log::set_filter("off");
  log::Capture cap;
  log::warn("lumivista::config", "설정 파일 로드 실패, 기본값 사용: {}", "x");
  log::debug("lumivista::config", "quiet");
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].level, log::Level::Warn);
  EXPECT_EQ(recs[0].target, "lumivista::config");
  EXPECT_EQ(recs[0].message, "설정 파일 로드 실패, 기본값 사용: x");
  // The filter outlives this test, so later ones in the process start from info.
  log::set_filter("info");
}

// What a line's arguments carry from outside cannot end the line or reach
// the terminal as a sequence; text, Korean and emoji included, stays.
TEST(LogCapture, ArgumentsAreWrittenWithControlCharactersEscaped) {
  struct Case {
    std::string argument, shown;
  };
  // Bytes that form no valid UTF-8 are escaped one by one, while the valid character after them
  // stays. A backslash is left alone, so the last row passes unchanged.
  const Case cases[] = {
      {"한글 텍스트 😀 ok", "한글 텍스트 😀 ok"},
      {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"next\xc2\x85line", "next\\xc2\\x85line"},  // U+0085, a C1 control
      {"\xff\xfe한", "\\xff\\xfe한"},              // no UTF-8
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},        // a surrogate
      {"C:\\ProgramData\\x0a", "C:\\ProgramData\\x0a"},
  };
  log::Capture cap;
  for (const auto& c : cases) {
    cap.clear();
    log::warn("lumivista::test", "값: {}", c.argument);
    EXPECT_EQ(cap.messages(), std::vector<std::string>{"값: " + c.shown}) << c.shown;
  }
  // The format text is ours; a field's spec applies before the escape; other
  // kinds of value are formatted as fmt does.
  cap.clear();
  // Padding counts the raw newline as one character: three spaces, then "a" and the escape, eight
  // columns in all. 1.25 is an exact tie and rounds to the even 1.2.
  log::info("lumivista::test", "첫 줄\n[{:>5}] {:03} {:.1f} {}", std::string_view("a\n"), 7, 1.25, true);
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"첫 줄\n[   a\\x0a] 007 1.2 true"});
}

}  // namespace
}  // namespace lumivista
