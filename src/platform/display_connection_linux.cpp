// A lost X connection: Xlib calls the I/O error handler, which must not
// return (Xlib would exit() after it).
// Our headers come first: Xlib defines Status, True and False as macros.
#include "platform/display_connection.hpp"

#include <X11/Xlib.h>

#include <mutex>

#include "common/program_end.hpp"

namespace lumivista::platform {

namespace {

std::mutex g_mutex;
std::function<void(const std::string&)> g_last_words;
int g_exit_code = 0;

int display_lost(Display* display) {
  std::function<void(const std::string&)> last_words;
  int code;
  {
    std::lock_guard lock(g_mutex);
    last_words = g_last_words;
    code = g_exit_code;
  }
  const char* name = display ? XDisplayString(display) : nullptr;
  if (last_words) last_words(name ? name : "");
  end_program(code);
}

}  // namespace

void on_display_lost(std::function<void(const std::string& display)> last_words, int exit_code) {
  {
    std::lock_guard lock(g_mutex);
    g_last_words = std::move(last_words);
    g_exit_code = exit_code;
  }
  XSetIOErrorHandler(display_lost);
}

}  // namespace lumivista::platform
