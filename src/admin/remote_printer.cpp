#include "admin/remote_printer.hpp"

#include <mutex>

#include "web_admin/operator_printer.hpp"
#include "web_admin/printer_store_change.hpp"
#include "web_admin/watched_process.hpp"

namespace lumivista::admin {

server_sync::CommandResult select_printer_remotely(web_admin::SharedPrinterStore& shared,
                                                   const web_admin::WatchedProcesses& processes,
                                                   const std::string& printer_name) {
  {
    std::lock_guard lock(shared.mutex);
    if (shared.fallback) {
      // The store in memory is the temporary one, which no program reads:
      // say why printers.json cannot be read, as a fresh read finds it.
      auto reread = PrinterStore::load(printers_json_path());
      return std::unexpected(fmt::format("printers.json 로드 실패: {}",
                                         reread ? "서비스 시작 때 읽지 못했습니다 (재시작 필요)"
                                                : reread.error().to_string()));
    }
    // printers.json as it stands: a profile the operator changed in the
    // browser of the display program meanwhile is kept.
    auto changed = web_admin::change_printer_store(shared, [&](PrinterStore& store) {
      store.upsert(web_admin::operator_printer_profile(printer_name));
      return true;
    });
    if (!changed) {
      const bool load = changed.error().step == StoreUpdateError::Step::Load;
      return std::unexpected(fmt::format("printers.json {} 실패: {}", load ? "로드" : "저장",
                                         changed.error().error.to_string()));
    }
  }
  // The printer service reads printers.json only when it starts.
  web_admin::restart_printer_service_task(processes);
  return {};
}

}  // namespace lumivista::admin
