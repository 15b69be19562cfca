// The push-print server's set_printer, carried out by the administration
// service: the same profile the operator's printer choice writes, saved
// through the web administration's store (so a later change in the browser
// keeps it), and the printer service restarted to read it.
#pragma once

#include <filesystem>
#include <string>

#include "server_sync/commands.hpp"
#include "web_admin/server.hpp"

namespace lumivista::admin {

// Blocks until the printer service has been restarted; a failure text when
// printers.json cannot be read or saved. The caller logs the change.
server_sync::CommandResult select_printer_remotely(web_admin::SharedPrinterStore& shared,
                                                   const web_admin::WatchedProcesses& processes,
                                                   const std::string& printer_name);

}  // namespace lumivista::admin
