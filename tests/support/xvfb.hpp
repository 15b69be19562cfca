// A private X server for window tests: Xvfb on a display number it picks
// itself, ended (by its pid) with the object; and the few X requests the
// tests make of the windows on it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace lumivista::test {

class Xvfb {
 public:
  // `folder` holds the server's log. A screen of 1080 x 1920 unless told.
  explicit Xvfb(const std::filesystem::path& folder, std::string screen = "1080x1920x24");
  // Empty when the server could not be started (or Xvfb is missing).
  const std::string& display() const { return display_; }
  bool running() const { return !display_.empty(); }

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string display_;
};

// Whether every one of these programs is on PATH.
bool have_programs(const std::vector<std::string>& programs);

struct XWindow {
  unsigned long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// A mapped top-level window whose title is exactly `title`.
std::optional<XWindow> find_window(const std::string& display, const std::string& title);
// Waits for one, up to `timeout`.
std::optional<XWindow> wait_for_window(const std::string& display, const std::string& title,
                                       std::chrono::milliseconds timeout);
// The names in the window's _NET_WM_STATE (full screen, no taskbar entry, ...).
std::vector<std::string> window_states(const std::string& display, unsigned long window);
// Asks the window to close as a window manager does (WM_DELETE_WINDOW).
bool request_close(const std::string& display, unsigned long window);

// A screenshot of the whole screen (ImageMagick's import) into `png`.
bool screenshot(const std::string& display, const std::filesystem::path& png);

// Runs an X client program (xdotool, ...) on the display; true when it
// ended with 0.
bool run_x_client(const std::string& display, const std::vector<std::string>& argv);

}  // namespace lumivista::test
