// One change of printers.json by a program that keeps the printer store in
// memory (the web administration, the administration service's remote
// printer choice).
#pragma once

#include <expected>
#include <functional>

#include "printer/store.hpp"
#include "web_admin/server.hpp"

namespace lumivista::web_admin {

// With the store's mutex held by the caller: the store's file is read afresh
// under its lock between programs, `change` edits what was read (false: save
// nothing) and the result is saved (PrinterStore::update); the store in
// memory then becomes what the file holds, another program's changes
// included. A failure leaves the store in memory as it was.
std::expected<void, StoreUpdateError> change_printer_store(SharedPrinterStore& shared,
                                                           const std::function<bool(PrinterStore&)>& change);

}  // namespace lumivista::web_admin
