/*
 * Builds the driver that a profile's model calls for and hands it back behind the Printer
 * interface; the model alone decides, and a driver's own failure passes through.
 */
#include "printer/printer.hpp"

#include "printer/serial.hpp"
#include "printer/win_ds620.hpp"
#include "printer/win_gdi.hpp"
#include "printer/win_spooler.hpp"
#include "printer/win_system.hpp"

namespace lumivista {

namespace {

template <class T>
Result<std::unique_ptr<Printer>> as_printer(Result<std::unique_ptr<T>> r) {
  if (!r) return fail(r.error());
  // The pointer is converted to the base type, so the driver is later destroyed through Printer's
  // virtual destructor.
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
      return as_printer(WinGdiPrinter::from_profile(profile));
    case PrinterModel::WindowsGeneric:
      return as_printer(WinSystemPrinter::from_profile(profile));
    case PrinterModel::DnpDs620:
      return as_printer(WinDs620Printer::from_profile(profile));
  }
  // Reached only when the model holds a value outside the enumerators; with no default case, a
  // compiler can warn of a model left out.
  return fail("알 수 없는 프린터 모델 (profile id={})", profile.id);
}

}  // namespace lumivista
