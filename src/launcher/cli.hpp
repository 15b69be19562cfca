// The launcher's command line: two options of the command itself (for the
// run mode) and the operator's subcommands.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace lumivista::launcher {

struct Install {
  std::string user;
  // "-" means: read it from standard input, so it need not appear in the
  // process list.
  std::string password;
  bool operator==(const Install&) const = default;
};
struct Uninstall {
  bool operator==(const Uninstall&) const = default;
};
struct Pause {
  bool operator==(const Pause&) const = default;
};
struct Resume {
  bool operator==(const Resume&) const = default;
};
using LauncherCommand = std::variant<Install, Uninstall, Pause, Resume>;

struct Args {
  std::optional<LauncherCommand> command;
  bool no_backend = false;
  std::optional<std::string> display_path;
  bool operator==(const Args&) const = default;
};

// The parsed arguments, or the exit status when the parser has already
// answered: 0 after help on `out`, 2 after a usage error with the usage text
// on `err`. `args` includes the program name.
std::variant<Args, int> parse_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace lumivista::launcher
