// The operator's subcommands: install and uninstall as the shell with
// automatic logon, pause and resume of the display watchdog. Each gives the
// program's exit status: 0 on success, 1 on failure.
#pragma once

#include <filesystem>
#include <functional>
#include <istream>
#include <ostream>

#include "launcher/cli.hpp"

namespace lumivista::launcher {

struct CommandIo {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// Shell = this launcher, AutoAdminLogon = 1, DefaultUserName, DefaultPassword
// (read from `in` when given as "-"); the password is never shown.
int install(const Install& command, CommandIo io, const std::filesystem::path& store);
// Shell = explorer.exe, AutoAdminLogon = 0, DefaultPassword removed.
int uninstall(CommandIo io, const std::filesystem::path& store);
// Writes the empty marker, then ends the running display programs.
int pause(CommandIo io, const std::filesystem::path& marker, const std::function<void()>& end_display);
// Removes the marker, file or folder.
int resume(CommandIo io, const std::filesystem::path& marker);

// Ends every running lumivista-display.exe of this user; failures ignored.
void end_display_processes();

}  // namespace lumivista::launcher
