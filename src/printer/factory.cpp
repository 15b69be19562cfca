/*
 * Connects a printer profile to a driver object through one constant table. Both lookups scan the
 * rows from the top and give out a pointer to the first match inside that static table, so nobody
 * frees it and it stays valid for the life of the process. create_printer goes from the model to a
 * row and then calls the row's builder, where the driver's own from_profile decides whether the
 * connection is acceptable.
 */
#include "printer/factory.hpp"

#include "printer/serial.hpp"
#include "printer/win_ds620.hpp"
#include "printer/win_gdi.hpp"
#include "printer/win_spooler.hpp"
#include "printer/win_system.hpp"

namespace lumivista {

namespace {

// Lets builders of different driver types share the DriverBuilder signature: ownership moves into
// a pointer to the base type, and an error is passed on without a driver.
template <class T>
Result<std::unique_ptr<Printer>> as_printer(Result<std::unique_ptr<T>> r) {
  if (!r) return fail(r.error());
  return std::unique_ptr<Printer>(std::move(*r));
}

Result<std::unique_ptr<Printer>> build_serial(const PrinterProfile& p, const ImageProcessingConfig& c) {
  return as_printer(SerialPrinter::from_profile(p, c));
}
Result<std::unique_ptr<Printer>> build_win_spooler(const PrinterProfile& p, const ImageProcessingConfig& c) {
  return as_printer(WinSpoolerPrinter::from_profile(p, c));
}
// The image settings are there only to fit the DriverBuilder signature; this driver's from_profile
// takes none.
Result<std::unique_ptr<Printer>> build_win_gdi(const PrinterProfile& p, const ImageProcessingConfig&) {
  return as_printer(WinGdiPrinter::from_profile(p));
}
Result<std::unique_ptr<Printer>> build_win_system(const PrinterProfile& p, const ImageProcessingConfig&) {
  return as_printer(WinSystemPrinter::from_profile(p));
}
Result<std::unique_ptr<Printer>> build_win_ds620(const PrinterProfile& p, const ImageProcessingConfig&) {
  return as_printer(WinDs620Printer::from_profile(p));
}

using D = PrinterDriver;
using M = PrinterModel;
using F = PatternForm;

// Written out by hand: a new model missing here cannot be test-printed over a serial connection.
constexpr ModelSet kEveryModel{M::BixolonSppR200, M::BixolonSrp350III, M::BixolonSlpDx423, M::ZebraZd230,
                               M::GenericEscPos,  M::WindowsGeneric,   M::DnpDs620};

constexpr DriverRow kDrivers[] = {
    // driver, type name, connection kind,
    //   service models, test-print models, pattern, test connect failure, builder
    {D::Serial, "SerialPrinter", "serial",
     {M::BixolonSppR200, M::BixolonSrp350III, M::GenericEscPos}, kEveryModel, F::Image, "시리얼 프린터 연결 실패",
     build_serial},
    {D::WinSpooler, "WinSpoolerPrinter", "win_spooler",
     {M::BixolonSlpDx423}, {M::BixolonSlpDx423}, F::Image, "스풀러 프린터 연결 실패", build_win_spooler},
    {D::WinGdi, "WinGdiPrinter", "win_spooler",
     {M::ZebraZd230}, {M::ZebraZd230}, F::Png, "프린터 연결 실패", build_win_gdi},
    {D::WinSystem, "WinSystemPrinter", "win_system",
     {M::WindowsGeneric}, {M::WindowsGeneric}, F::Jpeg, "프린터 연결 실패", build_win_system},
    {D::WinDs620, "WinDs620Printer", "win_system",
     {M::DnpDs620}, {M::DnpDs620}, F::Jpeg, "프린터 연결 실패", build_win_ds620},
};

}  // namespace

std::span<const DriverRow> printer_drivers() { return kDrivers; }

const DriverRow* service_driver(PrinterModel model) {
  for (const DriverRow& row : kDrivers) {
    if (row.service_models.has(model)) return &row;
  }
  return nullptr;
}

const DriverRow* test_print_driver(const PrinterProfile& profile) {
  const std::string_view kind = profile.connection.kind_name();
  for (const DriverRow& row : kDrivers) {
    // Both halves are needed, since "win_spooler" and "win_system" each name two rows.
    // WindowsGeneric on a "serial" profile stops at the Serial row, although service_driver gives
    // WinSystem for it.
    if (row.connection_kind == kind && row.test_print_models.has(profile.model)) return &row;
  }
  return nullptr;
}

Result<std::unique_ptr<Printer>> create_printer(const PrinterProfile& profile,
                                                const ImageProcessingConfig& image_config) {
  const DriverRow* row = service_driver(profile.model);
  if (!row) return fail("알 수 없는 프린터 모델 (profile id={})", profile.id);
  return row->build(profile, image_config);
}

}  // namespace lumivista
