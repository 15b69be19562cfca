/*
 * Swaps in the store that PrinterStore::update returns as a whole, so pointers into the old
 * contents must not be kept across a call.
 */
#include "web_admin/printer_store_change.hpp"

namespace lumivista::web_admin {

std::expected<void, StoreUpdateError> change_printer_store(SharedPrinterStore& shared,
                                                           const std::function<bool(PrinterStore&)>& change) {
  auto updated = PrinterStore::update(shared.store.path, change);
  if (!updated) return std::unexpected(std::move(updated.error()));
  shared.store = std::move(*updated);
  return {};
}

}  // namespace lumivista::web_admin
