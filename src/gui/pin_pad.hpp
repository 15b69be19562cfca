// The operator's PIN pad: a 3 x 4 keypad whose entry is checked against the
// stored PIN hash. Wrong entries lock the pad for a while after several in a
// row; while no PIN is set every entry is refused.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "config/operator_pin.hpp"

namespace lumivista::gui {

inline constexpr size_t kMaxPinLength = 8;

using PinKeyRow = std::array<std::string_view, 3>;
inline constexpr std::array<PinKeyRow, 4> kPinKeyRows = {
    PinKeyRow{"1", "2", "3"}, PinKeyRow{"4", "5", "6"}, PinKeyRow{"7", "8", "9"}, PinKeyRow{"CLR", "0", "OK"}};

class PinPad {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // One tapped key on `pin_input` (the kiosk's entry): a digit is added while
  // fewer than eight are typed, "CLR" empties it, "OK" checks it against the
  // stored hash and empties it. True when the PIN was right.
  bool press_key(std::string& pin_input, std::string_view key, time_point now);

  // One "*" per typed character.
  static std::string masked(std::string_view pin_input);

  // A line for the operator under the entry, while the pad is locked or
  // after an entry was refused because no PIN is set.
  std::optional<std::string> notice(time_point now) const;

  const PinAttempts& attempts() const { return attempts_; }

 private:
  PinAttempts attempts_;
  bool not_set_ = false;
};

}  // namespace lumivista::gui
