/*
 * Connects the parser to the commands and to run mode. An exit status from the parser is passed
 * straight on; otherwise the parsed command, or its absence, decides what runs.
 */
#include "launcher/launcher_main.hpp"

#include "launcher/cli.hpp"
#include "launcher/commands.hpp"
#include "launcher/paths.hpp"
#include "launcher/run_mode.hpp"
#include "platform/winlogon.hpp"

namespace lumivista::launcher {

int launcher_main(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  auto parsed = parse_args(args, out, err);
  if (auto* code = std::get_if<int>(&parsed)) return *code;
  const Args& a = std::get<Args>(parsed);
  CommandIo io{in, out, err};
  if (!a.command) {
    RunModeOptions options;
    options.launcher_dir = launcher_dir();
    options.no_backend = a.no_backend;
    options.display_path = a.display_path;
    options.winlogon_store = platform::winlogon_store_path();
    options.echo = &err;
    // Does not return, so `a.command` is set whenever the visit below is reached, and `options`,
    // which run mode holds by reference, stays alive.
    run_mode(options);
  }
  return std::visit(
      [&](const auto& command) -> int {
        using T = std::decay_t<decltype(command)>;
        // `command` is a const reference, so its type is decayed first; undecayed it would match
        // none of these structs.
        if constexpr (std::is_same_v<T, Install>) return install(command, io, platform::winlogon_store_path());
        if constexpr (std::is_same_v<T, Uninstall>) return uninstall(io, platform::winlogon_store_path());
        if constexpr (std::is_same_v<T, Pause>) return pause(io, pause_marker_path(), end_display_processes);
        if constexpr (std::is_same_v<T, Resume>) return resume(io, pause_marker_path());
      },
      *a.command);
}

}  // namespace lumivista::launcher
