/*
 * Checks that ask_ok_cancel takes its answer from the preset variable when one is set, and cancels
 * when there is neither a preset nor a terminal.
 */
#include <gtest/gtest.h>

#include "platform/prompt.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::platform {
namespace {

TEST(Prompt, PresetAnswerElseCancelWithoutATerminal) {
  // Case and outer blanks do not matter, but the word must match whole: " OK " passes while "okay"
  // cancels.
  for (auto [text, answer] : std::vector<std::pair<const char*, PromptAnswer>>{
           {"ok", PromptAnswer::Ok}, {" OK ", PromptAnswer::Ok}, {"yes", PromptAnswer::Ok},
           {"cancel", PromptAnswer::Cancel}, {"", PromptAnswer::Cancel}, {"okay", PromptAnswer::Cancel}}) {
    test::ScopedEnv preset(kPromptAnswerVariable, text);
    EXPECT_EQ(ask_ok_cancel("제목", "본문"), answer) << text;
  }
  // ctest gives no terminal.
  test::ScopedEnv none(kPromptAnswerVariable, nullptr);
  if (!::isatty(0)) {
    EXPECT_EQ(ask_ok_cancel("제목", "본문"), PromptAnswer::Cancel);
  }
}

}  // namespace
}  // namespace lumivista::platform
