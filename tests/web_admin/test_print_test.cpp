// The test print: which (connection, model) pairs print with which driver,
// the pattern on a serial printer behind a pty, on a page printer and a
// ZD230 behind CUPS queues of the tests' daemon, and the refusals.
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/capture_listener.hpp"
#include "fakes/cups_queue.hpp"
#include "fakes/pty_pair.hpp"
#include "image_proc/image.hpp"
#include "common/clock.hpp"
#include "printer/scripts.hpp"
#include "printer/serial.hpp"
#include "printer/win_gdi.hpp"
#include "support/child_process.hpp"
#include "support/escpos_wire.hpp"
#include "support/temp_dir.hpp"
#include "web_admin/test_print.hpp"

namespace lumivista::web_admin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumivista::test::ScopedEnv;
using lumivista::test::TempDir;

#define LV_REQUIRE_CUPS() ASSERT_TRUE(lumivista::test::cups_server_set()) << lumivista::test::kNoCupsMessage

Connection serial(std::string port, uint8_t data_bits = 8, uint8_t stop_bits = 1) {
  return {Connection::Serial{std::move(port), 115200, data_bits, Parity::None, stop_bits, FlowControl::None}};
}

PrinterProfile profile(PrinterModel model, Connection connection, uint32_t width = 576) {
  PrinterProfile p = PrinterProfile::create("test-printer", "테스트", model, std::move(connection));
  p.print_width = width;
  return p;
}

TEST(TestPrintDriver, PairsThatCanBeTestPrinted) {
  using D = PrinterDriver;
  using M = PrinterModel;
  struct Case {
    M model;
    Connection connection;
    std::optional<D> driver;
  };
  const Connection spooler{Connection::WinSpooler{"p"}}, system{Connection::WinSystem{"p"}};
  const Case cases[] = {
      {M::WindowsGeneric, serial("COM1"), D::Serial},
      {M::BixolonSrp350III, serial("COM1"), D::Serial},
      {M::DnpDs620, serial("COM1"), D::Serial},
      {M::BixolonSlpDx423, spooler, D::WinSpooler},
      {M::ZebraZd230, spooler, D::WinGdi},
      {M::BixolonSrp350III, spooler, std::nullopt},
      {M::WindowsGeneric, spooler, std::nullopt},
      {M::WindowsGeneric, system, D::WinSystem},
      {M::DnpDs620, system, D::WinDs620},
      {M::ZebraZd230, system, std::nullopt},
      {M::GenericEscPos, {Connection::Network{"127.0.0.1", 9100}}, std::nullopt},
      {M::GenericEscPos, {Connection::Usb{1, 2}}, std::nullopt},
      {M::GenericEscPos, {Connection::Bluetooth{"00:11"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    PrinterProfile p = profile(c.model, c.connection);
    SCOPED_TRACE(fmt::format("{} {}", p.connection.kind_name(), model_name(c.model)));
    const DriverRow* row = test_print_driver(p);
    EXPECT_EQ(row ? std::optional(row->driver) : std::nullopt, c.driver);
  }
  auto r = run_test_print(profile(M::GenericEscPos, {Connection::Network{"127.0.0.1", 9100}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "지원하지 않는 (connection, model) 조합");
}

TEST(TestPrint, RefusalsBeforeAnyDevice) {
  struct Case {
    PrinterProfile profile;
    std::string error;
  };
  const Case cases[] = {
      {profile(PrinterModel::WindowsGeneric, {Connection::WinSystem{"p"}}, 0), "테스트 인쇄 불가: print_width 0"},
      {profile(PrinterModel::GenericEscPos, serial("COM1"), 4097), "테스트 인쇄 불가: print_width 4096 초과"},
      {profile(PrinterModel::GenericEscPos, serial("COM1", 6)), "프로파일 적용 실패: 지원하지 않는 data_bits: 6"},
      {profile(PrinterModel::GenericEscPos, serial("COM1", 8, 3)), "프로파일 적용 실패: 지원하지 않는 stop_bits: 3"},
      {profile(PrinterModel::BixolonSlpDx423, {Connection::WinSpooler{"lv-no-such-printer"}}),
       "스풀러 프린터 연결 실패: Windows 프린터 'lv-no-such-printer' 를 찾을 수 없음"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = run_test_print(c.profile);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// The port name goes through the test's serial folder to the pty.
class SerialTestPrint : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok()) << pty.error();
    ASSERT_TRUE(pty.link_as(dir.path(), "COM5"));
  }
  TempDir dir{"lv-serial"};
  ScopedEnv env{"LUMIVISTA_SERIAL_DIR", dir.path().c_str()};
  lumivista::test::PtyPair pty;
};

TEST_F(SerialTestPrint, RasterPatternAcrossTheWholeWidth) {
  // Any model on a serial line prints as ESC/POS raster.
  auto r = run_test_print(profile(PrinterModel::WindowsGeneric, serial("COM5")));
  ASSERT_TRUE(r) << r.error().full();
  const std::string init = "\x1B\x40";
  const std::string raster_head("\x1D\x76\x30\x00\x48\x00\xC8\x00", 8);  // 72 bytes x 200 rows
  const std::string cut = "\x1D\x56\x41\x01";
  ASSERT_TRUE(pty.wait_for_bytes(init.size() + 8 + raster_head.size() + 72 * 200 + cut.size(), 10s));
  std::string got = pty.received();
  EXPECT_TRUE(got.starts_with(init));
  auto head = got.find(raster_head);
  ASSERT_NE(head, std::string::npos);
  EXPECT_TRUE(got.ends_with(cut));
  // The frame: the first raster row is black from edge to edge.
  EXPECT_EQ(got.substr(head + raster_head.size(), 72), std::string(72, '\xFF'));
  EXPECT_NE(r->find("COM5"), std::string::npos) << *r;
}

TEST_F(SerialTestPrint, Srp350iiiPrintsInBitImageMode) {
  auto r = run_test_print(profile(PrinterModel::BixolonSrp350III, serial("COM5")));
  ASSERT_TRUE(r) << r.error().full();
  const std::string band_head("\x1B\x2A\x21\x40\x02", 5);  // 24-dot bands, 576 columns
  ASSERT_TRUE(lumivista::test::eventually([&] { return pty.received().ends_with("\x1D\x56\x41\x01"); }, 10s));
  std::string got = pty.received();
  EXPECT_EQ(got.find("\x1D\x76\x30"), std::string::npos);
  size_t bands = 0;
  for (auto at = got.find(band_head); at != std::string::npos; at = got.find(band_head, at + 1)) ++bands;
  EXPECT_EQ(bands, 9u);  // 200 rows in bands of 24
}

// A print the printer stopped taking left a bit-image band cut short on the
// port: the test print, a driver of its own, completes it blank, feeds its
// line and cuts it off before the pattern, which then arrives whole.
TEST_F(SerialTestPrint, ABandAnotherPrintLeftCutShortIsCompletedBlankBeforeThePattern) {
  auto receipt = SerialPrinter::from_profile(profile(PrinterModel::BixolonSrp350III, serial("COM5")), {});
  ASSERT_TRUE(receipt);
  FakeSleeper sleeper;
  (*receipt)->use_sleeper(sleeper);
  // The printer takes nothing for 300 ms, not the 5 s of a real job.
  (*receipt)->use_port_opener([](std::string_view name, const SerialSettings& settings) {
    SerialSettings quick = settings;
    quick.write_timeout = 300ms;
    return open_serial_port(name, quick);
  });
  ASSERT_TRUE((*receipt)->connect());
  pty.pause_reading();
  // 25 bands of 1,734 bytes: more than the line holds.
  ASSERT_FALSE((*receipt)->print_image(image::Image::filled(576, 600, 1, 0), 1));
  pty.resume_reading();

  auto r = run_test_print(profile(PrinterModel::GenericEscPos, serial("COM5")));
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_TRUE(lumivista::test::eventually([&] { return pty.received().ends_with("\x1D\x56\x41\x01"); }, 10s));
  const auto read = lumivista::test::read_wire(pty.received());
  EXPECT_FALSE(read.lost_at) << "the stream stopped being ESC/POS at byte " << read.lost_at.value_or(0);
  ASSERT_EQ(read.cut.size(), 2u);
  EXPECT_TRUE(read.cut[0].bit_image && read.cut[0].completed_blank);
  EXPECT_EQ(read.copies, (std::map<uint32_t, int>{{200, 1}}));
}

// Behind a raw queue the device receives the document the driver handed
// over; the print host stands in for powershell.exe.
class CupsTestPrint : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_print_script_slots_for_tests();
    ASSERT_TRUE(fs::exists(host)) << host << " is missing: build the lumivista-printhost target first";
  }
  void TearDown() override { reset_print_script_slots_for_tests(); }

  fs::path host = fs::path(LUMIVISTA_BIN_DIR) / kPrintHostFileName;
  TempDir tmp{"lv-test-print"}, empty{"lv-no-ps"};
  ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};
  std::string path_text = empty.path().string() + ":/usr/sbin:/usr/bin:/bin";
  ScopedEnv path{"PATH", path_text.c_str()};
  ScopedEnv host_env{kPrintHostEnv, host.c_str()};
  lumivista::test::CaptureListener device;
};

// A dark frame around a light inside, as JPEG leaves it.
void expect_pattern_page(const std::string& document) {
  auto page = image::decode(document);
  ASSERT_TRUE(page) << page.error().full();
  EXPECT_EQ(page->width, 576u);
  EXPECT_EQ(page->height, 200u);
  image::Image grey = image::to_grey(*page);
  auto at = [&](uint32_t x, uint32_t y) { return *grey.at(x, y); };
  for (uint32_t x : {5u, 288u, 570u}) {
    EXPECT_LT(at(x, 0), 100) << x;
    EXPECT_LT(at(x, 199), 100) << x;
  }
  for (uint32_t y : {50u, 150u}) {
    EXPECT_LT(at(0, y), 100) << y;
    EXPECT_LT(at(575, y), 100) << y;
  }
  EXPECT_GT(at(300, 150), 200);
}

TEST_F(CupsTestPrint, WinSystemProfileSendsTheJpegPattern) {
  LV_REQUIRE_CUPS();
  ASSERT_TRUE(device.ok());
  lumivista::test::CupsQueue queue(device.port());
  ASSERT_TRUE(queue.ok()) << queue.error();

  auto r = run_test_print(profile(PrinterModel::WindowsGeneric, {Connection::WinSystem{queue.name()}}));
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, "1 매 인쇄 완료");
  ASSERT_TRUE(device.wait_for_connections(1, 30s));
  const std::string doc = device.connections().at(0);
  EXPECT_TRUE(doc.starts_with("\xFF\xD8\xFF")) << "not a JPEG";
  expect_pattern_page(doc);
}

TEST_F(CupsTestPrint, Zd230ProfileSendsAPngOnA100x150Label) {
  LV_REQUIRE_CUPS();
  ASSERT_TRUE(device.ok());
  lumivista::test::CupsQueue queue(device.port());
  ASSERT_TRUE(queue.ok()) << queue.error();
  ASSERT_TRUE(queue.hold(true));

  // The profile's own size plays no part.
  PrinterProfile p = profile(PrinterModel::ZebraZd230, {Connection::WinSpooler{queue.name()}});
  p.print_height = 1200;
  auto r = run_test_print(p);
  ASSERT_TRUE(r) << r.error().full();

  auto jobs = queue.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1]["media"], "Custom.100x150mm");
  EXPECT_EQ(jobs[1].contains("copies") ? jobs[1]["copies"] : "1", "1");
  ASSERT_TRUE(queue.hold(false));
  ASSERT_TRUE(device.wait_for_connections(2, 30s));
  EXPECT_EQ(device.connections().at(0), WinGdiPrinter::kZplPrefix);
  const std::string doc = device.connections().at(1);
  EXPECT_TRUE(doc.starts_with("\x89PNG")) << "not a PNG";
  expect_pattern_page(doc);
}

}  // namespace
}  // namespace lumivista::web_admin
