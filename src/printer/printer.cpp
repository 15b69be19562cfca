#include "printer/printer.hpp"

#include "printer/serial.hpp"
#include "printer/win_spooler.hpp"

namespace lumivista {

namespace {

// The script and GDI drivers are not built yet: their profiles are checked
// and then refused plainly, so the service gives those profiles no worker.
Result<std::unique_ptr<Printer>> not_available(std::string_view driver, const PrinterProfile& profile) {
  return fail("{} 는 아직 사용할 수 없음 (profile id={})", driver, profile.id);
}

template <class T>
Result<std::unique_ptr<Printer>> as_printer(Result<std::unique_ptr<T>> r) {
  if (!r) return fail(r.error());
  return std::unique_ptr<Printer>(std::move(*r));
}

}  // namespace

Result<std::unique_ptr<Printer>> create_printer(const PrinterProfile& profile,
                                                const ImageProcessingConfig& image_config) {
  switch (profile.model) {
    case PrinterModel::BixolonSppR200:
    case PrinterModel::BixolonSrp350III:
    case PrinterModel::GenericEscPos:
      return as_printer(SerialPrinter::from_profile(profile, image_config));
    case PrinterModel::BixolonSlpDx423:
      return as_printer(WinSpoolerPrinter::from_profile(profile, image_config));
    case PrinterModel::ZebraZd230:
      if (!profile.connection.get<Connection::WinSpooler>()) {
        return fail("WinGdiPrinter 는 Connection::WinSpooler 만 지원 (profile id={})", profile.id);
      }
      return not_available("WinGdiPrinter", profile);
    case PrinterModel::WindowsGeneric:
      if (!profile.connection.get<Connection::WinSystem>()) {
        return fail("WinSystemPrinter 는 Connection::WinSystem 만 지원 (profile id={})", profile.id);
      }
      return not_available("WinSystemPrinter", profile);
    case PrinterModel::DnpDs620:
      if (!profile.connection.get<Connection::WinSystem>()) {
        return fail("WinDs620Printer 는 Connection::WinSystem 만 지원 (profile id={})", profile.id);
      }
      return not_available("WinDs620Printer", profile);
  }
  return fail("알 수 없는 프린터 모델 (profile id={})", profile.id);
}

}  // namespace lumivista
