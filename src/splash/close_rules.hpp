// When the splash closes: at once on Escape, 3 s after the display program
// was first seen, and 60 s after the splash started whatever happens. The
// periods are compared in whole elapsed seconds.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace lumivista::splash {

inline constexpr std::chrono::seconds kDisplayGrace{3};
inline constexpr std::chrono::seconds kSafetyTimeout{60};

enum class SplashClose { Escape, DisplayReady, SafetyTimeout };

// The reason written into the closing line; empty for Escape, which has a
// line of its own.
std::string_view close_reason_text(SplashClose reason);

// The rules for one frame; none keeps the splash up.
std::optional<SplashClose> close_decision(std::chrono::steady_clock::time_point now,
                                          std::chrono::steady_clock::time_point started_at,
                                          std::optional<std::chrono::steady_clock::time_point> display_seen_at,
                                          bool escape_pressed);

}  // namespace lumivista::splash
