// The launcher program: the kiosk's shell without a subcommand (run mode),
// the operator's tool with one.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace lumivista::launcher {

// Parses `args` (program name first) and dispatches; gives the exit status.
// Without a subcommand it enters run mode and never returns.
int launcher_main(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace lumivista::launcher
