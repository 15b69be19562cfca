/*
 * Settles an OK-or-Cancel question from the environment or from one typed line; both go through
 * the same reading, so they accept the same words.
 */
#include "platform/prompt.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "common/text.hpp"
#include "platform/env.hpp"

namespace lumivista::platform {

PromptAnswer read_prompt_answer(std::string_view answer) {
  std::string a = text::ascii_lower(text::trim(answer));
  return (a == "ok" || a == "o" || a == "y" || a == "yes") ? PromptAnswer::Ok : PromptAnswer::Cancel;
}

PromptAnswer ask_ok_cancel(std::string_view caption, std::string_view text) {
  if (auto preset = env_text(kPromptAnswerVariable)) return read_prompt_answer(*preset);
  // Both ends must be a terminal: the question goes out on stderr and the answer comes in on
  // stdin.
  if (!::isatty(STDIN_FILENO) || !::isatty(STDERR_FILENO)) return PromptAnswer::Cancel;
  std::fprintf(stderr, "\n[!] %.*s\n%.*s\n[OK: ok / 취소: Enter] ", static_cast<int>(caption.size()), caption.data(),
               static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::string line;
  // End of input cancels, as does a bare Enter, whose empty line matches no accepted word.
  if (!std::getline(std::cin, line)) return PromptAnswer::Cancel;
  return read_prompt_answer(line);
}

}  // namespace lumivista::platform
