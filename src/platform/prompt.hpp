// A question with OK and Cancel, shown with a warning and no owner window:
// LUMIVISTA_PROMPT_ANSWER gives the answer when it is set ("ok" is OK,
// anything else Cancel); otherwise it is asked on the terminal when there is
// one; with neither, the answer is Cancel.
#pragma once

#include <string_view>

namespace lumivista::platform {

enum class PromptAnswer { Ok, Cancel };

inline constexpr const char* kPromptAnswerVariable = "LUMIVISTA_PROMPT_ANSWER";

PromptAnswer ask_ok_cancel(std::string_view caption, std::string_view text);

// How a typed or preset answer reads: "ok", "o", "y", "yes" in any case,
// surrounding blanks ignored, are OK.
PromptAnswer read_prompt_answer(std::string_view answer);

}  // namespace lumivista::platform
