/*
 * Answers, from time points the caller hands in, whether the splash should close and for which
 * reason. Nothing here reads a clock or keeps state, so the same inputs give the same answer.
 */
#include "splash/close_rules.hpp"

namespace lumivista::splash {

namespace {

// The cast cuts off the fraction: 2.999 s counts as 2 and does not reach a period of 3.
bool whole_seconds_passed(std::chrono::steady_clock::duration elapsed, std::chrono::seconds period) {
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= period;
}

}  // namespace

std::string_view close_reason_text(SplashClose reason) {
  switch (reason) {
    case SplashClose::DisplayReady: return "display ready + 3s";
    case SplashClose::SafetyTimeout: return "safety timeout 60s";
    case SplashClose::Escape: break;
  }
  return "";
}

std::optional<SplashClose> close_decision(std::chrono::steady_clock::time_point now,
                                          std::chrono::steady_clock::time_point started_at,
                                          std::optional<std::chrono::steady_clock::time_point> display_seen_at,
                                          bool escape_pressed) {
  if (escape_pressed) return SplashClose::Escape;
  // Tested before the timeout, so a frame that meets both reports DisplayReady.
  if (display_seen_at && whole_seconds_passed(now - *display_seen_at, kDisplayGrace)) return SplashClose::DisplayReady;
  if (whole_seconds_passed(now - started_at, kSafetyTimeout)) return SplashClose::SafetyTimeout;
  return std::nullopt;
}

}  // namespace lumivista::splash
