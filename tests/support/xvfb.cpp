/*
 * Starts an X server, waits until it takes clients, and then answers questions about its windows.
 * The constructor reads the chosen number from the server's output and sets the display name only
 * after a connection succeeds, so every early return leaves it empty. The window queries each open
 * a connection of their own by that name and keep nothing between calls, while screenshots and
 * other client programs get it through DISPLAY.
 */
#include "support/xvfb.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib defines macros (Status, None) that clash with our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace lumivista::test {

namespace {

using namespace std::chrono_literals;

// A window may go between listing it and asking about it; Xlib's own
// handler would then end the test program (BadWindow). The call fails instead.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The error handler belongs to the whole process, not to one display, so the previous one is kept
// and put back; nested connections have to end in reverse order. `d` is null when the server
// cannot be reached.
struct Connection {
  Display* d;
  XErrorHandler before;
  explicit Connection(const std::string& name)
      : d(XOpenDisplay(name.c_str())), before(XSetErrorHandler(ignore_x_error)) {}
  ~Connection() {
    // Closing syncs with the server, so late errors still arrive while the ignoring handler is in
    // place.
    if (d) XCloseDisplay(d);
    XSetErrorHandler(before);
  }
};

std::string window_title(Display* d, Window w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

}  // namespace

Xvfb::Xvfb(const std::filesystem::path& folder, std::string screen) {
  auto program = platform::find_program("Xvfb");
  if (!program) return;
  // -displayfd writes the number it chose to standard output. An X server
  // resets when its last client leaves, refusing connections meanwhile; the
  // tests' short-lived queries would make that happen all the time.
  server_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{program->string(), "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp",
                               "-noreset"},
      std::vector<std::pair<std::string, std::string>>{}, folder, folder / "xvfb.log");
  if (!server_->started()) return;
  std::string number;
  eventually(
      [&] {
        std::istringstream lines(server_->output());
        std::string line;
        while (std::getline(lines, line)) {
          // The empty check matters because all_of holds for an empty line; a line `99` becomes
          // display `:99`.
          if (!line.empty() && std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isdigit(c); })) {
            number = line;
            return true;
          }
        }
        return false;
      },
      30s);
  if (number.empty()) return;
  // Ready once a client can connect.
  if (eventually([&] { return Connection(":" + number).d != nullptr; }, 30s)) display_ = ":" + number;
}

bool have_programs(const std::vector<std::string>& programs) {
  for (const auto& p : programs) {
    if (!platform::find_program(p)) return false;
  }
  return true;
}

std::optional<XWindow> find_window(const std::string& display, const std::string& title) {
  Connection c(display);
  if (!c.d) return std::nullopt;
  Window root = DefaultRootWindow(c.d), parent = 0, *children = nullptr;
  unsigned int n = 0;
  // Lists only direct children of the root, bottom of the stack first, so of two windows with the
  // same title the lower one is found.
  if (!XQueryTree(c.d, root, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<XWindow> found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    // A window that vanished since the listing makes this call fail and is skipped.
    if (!XGetWindowAttributes(c.d, children[i], &a) || a.map_state != IsViewable) continue;
    if (window_title(c.d, children[i]) == title) found = XWindow{children[i], a.x, a.y, a.width, a.height};
  }
  if (children) XFree(children);
  return found;
}

std::optional<XWindow> wait_for_window(const std::string& display, const std::string& title,
                                       std::chrono::milliseconds timeout) {
  std::optional<XWindow> w;
  eventually([&] { return (w = find_window(display, title)).has_value(); }, timeout);
  return w;
}

std::vector<std::string> window_states(const std::string& display, unsigned long window) {
  std::vector<std::string> out;
  Connection c(display);
  if (!c.d) return out;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Reads at most 64 atoms. Xlib hands back format 32 data as an array of long, which is why the
  // cast to Atom below fits.
  if (XGetWindowProperty(c.d, window, XInternAtom(c.d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type,
                         &format, &count, &after, &data) == Success &&
      data) {
    auto atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      if (char* name = XGetAtomName(c.d, atoms[i])) {
        out.emplace_back(name);
        XFree(name);
      }
    }
    XFree(data);
  }
  return out;
}

bool request_close(const std::string& display, unsigned long window) {
  Connection c(display);
  if (!c.d) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(c.d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(c.d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window. A nonzero
  // result means the event was encoded for sending, not that the window closed.
  bool sent = XSendEvent(c.d, window, False, NoEventMask, &e) != 0;
  XSync(c.d, False);
  return sent;
}

bool screenshot(const std::string& display, const std::filesystem::path& png) {
  // Naming a window keeps import from waiting for a mouse click to choose one.
  return run_x_client(display, {"import", "-window", "root", png.string()});
}

bool run_x_client(const std::string& display, const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  platform::Command cmd(argv[0]);
  for (size_t i = 1; i < argv.size(); ++i) cmd.arg(argv[i]);
  cmd.set_env("DISPLAY", display);
  auto out = platform::run(cmd, 60s);
  return out && out->status.success();
}

}  // namespace lumivista::test
