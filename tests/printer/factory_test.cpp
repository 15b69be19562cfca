// Building a driver from a printer profile: the model picks the driver, the
// connection must suit it, and serial line settings are checked.
#include <gtest/gtest.h>

#include "printer/factory.hpp"
#include "printer/serial.hpp"
#include "printer/win_spooler.hpp"

namespace lumivista {
namespace {

// Builds profiles from small helpers, passes them to create_printer() and checks either the error
// text or the concrete driver behind the returned pointer. The helpers' defaults make a valid
// connection, so a case spells out only what it is about. Refusals come back as an error and not
// as a null driver, and a new serial driver reports itself disconnected.
Connection serial(uint8_t data_bits = 8, uint8_t stop_bits = 1) {
  return Connection{SerialConnection{"COM4", 19200, data_bits, Parity::Even, stop_bits, FlowControl::Hardware}};
}
Connection spooler(std::string name = "SLP") { return Connection{WinSpoolerConnection{std::move(name)}}; }
Connection system_printer() { return Connection{WinSystemConnection{"Photo"}}; }

// The fixed id p1 is what the refusal texts quote. A width or height of 0 means not set, which the
// label driver replaces with its own size.
PrinterProfile profile(PrinterModel model, Connection c, uint32_t w = 0, uint32_t h = 0) {
  PrinterProfile p;
  p.id = "p1";
  p.name = "Printer";
  p.model = model;
  p.connection = std::move(c);
  p.print_width = w;
  p.print_height = h;
  return p;
}

TEST(CreatePrinter, RefusesUnsuitableProfilesWithTheExactText) {
  using M = PrinterModel;
  // serial(6, 3) has both settings wrong but the text names only 6, so data bits are checked
  // before stop bits; serial(8, 3) passes the first check and reaches the second.
  const std::pair<PrinterProfile, const char*> cases[] = {
      {profile(M::BixolonSppR200, spooler()), "SerialPrinter 는 Connection::Serial 만 지원 (profile id=p1)"},
      {profile(M::GenericEscPos, serial(6, 3)), "지원하지 않는 data_bits: 6"},
      {profile(M::BixolonSrp350III, serial(8, 3)), "지원하지 않는 stop_bits: 3"},
      {profile(M::BixolonSlpDx423, serial()), "WinSpoolerPrinter 는 Connection::WinSpooler 만 지원 (profile id=p1)"},
      {profile(M::ZebraZd230, system_printer()), "WinGdiPrinter 는 Connection::WinSpooler 만 지원 (profile id=p1)"},
      {profile(M::WindowsGeneric, spooler()), "WinSystemPrinter 는 Connection::WinSystem 만 지원 (profile id=p1)"},
      {profile(M::DnpDs620, serial()), "WinDs620Printer 는 Connection::WinSystem 만 지원 (profile id=p1)"},
  };
  for (const auto& [p, text] : cases) {
    auto r = create_printer(p, ImageProcessingConfig{});
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{text});
  }
}

TEST(CreatePrinter, SerialDriversCarryTheConnectionAndWidth) {
  for (auto [model, bit_image] : {std::pair{PrinterModel::BixolonSppR200, false},
                                  std::pair{PrinterModel::BixolonSrp350III, true},
                                  std::pair{PrinterModel::GenericEscPos, false}}) {
    // 7 data bits and 2 stop bits differ from the helper's defaults, so a driver that ignored the
    // profile's line settings would be noticed.
    auto r = create_printer(profile(model, serial(7, 2), 576), ImageProcessingConfig{});
    ASSERT_TRUE(r) << r.error().full();
    // The cast gives null if the factory chose another driver class. The result keeps ownership,
    // so p is valid only while r lives.
    auto* p = dynamic_cast<SerialPrinter*>(r->get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->kind(), 2);
    EXPECT_EQ(p->status(), PrinterStatus::disconnected());
    EXPECT_EQ(p->config().com_port, "COM4");
    EXPECT_EQ(p->config().baud_rate, 19200u);
    EXPECT_EQ(p->line(), (SerialLine{7, Parity::Even, 2, FlowControl::Hardware}));
    EXPECT_EQ(p->print_width(), 576u);
    EXPECT_EQ(p->bit_image(), bit_image);
  }
}

TEST(CreatePrinter, LabelSizeFallsBackToTheBuiltInValues) {
  // Each side falls back on its own: 800 by 0 keeps the width and becomes 800 by 1800.
  const std::tuple<uint32_t, uint32_t, uint32_t, uint32_t> cases[] = {
      {0, 0, 1200, 1800}, {800, 0, 800, 1800}, {0, 600, 1200, 600}};
  for (auto [w, h, want_w, want_h] : cases) {
    auto r = create_printer(profile(PrinterModel::BixolonSlpDx423, spooler("SLP-1"), w, h), ImageProcessingConfig{});
    ASSERT_TRUE(r) << r.error().full();
    auto* p = dynamic_cast<WinSpoolerPrinter*>(r->get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->kind(), 2);
    EXPECT_EQ(p->label().cups_printer_name, "SLP-1");
    EXPECT_EQ(p->label().label_width, want_w);
    EXPECT_EQ(p->label().label_height, want_h);
    EXPECT_EQ(p->label().gap, 20u);
    EXPECT_EQ(p->label().density, 14);
    EXPECT_EQ(p->label().speed, 3);
  }
}

}  // namespace
}  // namespace lumivista
