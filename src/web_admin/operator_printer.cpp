/*
 * Gives the same profile id on each call, whatever the printer, so choosing another printer
 * changes the profile's contents but not its id.
 */
#include "web_admin/operator_printer.hpp"

namespace lumivista::web_admin {

PrinterProfile operator_printer_profile(const std::string& printer_name) {
  PrinterProfile chosen = PrinterProfile::create(std::string(kOperatorProfileId), printer_name,
                                                 PrinterModel::WindowsGeneric, {Connection::WinSystem{printer_name}});
  chosen.print_width = 0;
  chosen.print_height = 0;
  return chosen;
}

}  // namespace lumivista::web_admin
