// The three drivers through the private CUPS daemon of the tests to an
// AppSocket listener behind a raw queue: the script drivers by way of the
// print host, the DS620 through its emulated device. A raw queue passes a
// document through unchanged (the backend sends it once per copy), so the
// checks read the bytes that arrive and the job attributes CUPS kept.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/env.hpp"
#include "printer/scripts.hpp"
#include "printer/win_ds620.hpp"
#include "printer/win_gdi.hpp"
#include "printer/win_system.hpp"
#include "support/cups_printer.hpp"
#include "support/picture_bytes.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::bytes_of;
using test::ScopedEnv;
using test::TempDir;

std::string jpeg(uint32_t w, uint32_t h) {
  image::Image img = image::Image::filled(w, h, 3, 90);
  auto r = image::encode_jpeg(img, 75);
  EXPECT_TRUE(r);
  return r ? *r : std::string();
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The print host stands in for powershell.exe, as on a machine without one.
class CupsDrivers : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_print_script_slots_for_tests();
    host = fs::path(LUMIVISTA_BIN_DIR) / kPrintHostFileName;
    ASSERT_TRUE(fs::exists(host)) << host << " is missing: build the lumivista-printhost target first";
  }
  void TearDown() override { reset_print_script_slots_for_tests(); }

  fs::path host;
  TempDir tmp{"lv-cups-drivers"}, empty{"lv-no-ps"};
  ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};
  // No powershell.exe on PATH; the CUPS tools stay reachable.
  std::string path_text = empty.path().string() + ":/usr/sbin:/usr/bin:/bin";
  ScopedEnv path{"PATH", path_text.c_str()};
  std::unique_ptr<ScopedEnv> host_env;

  void use_print_host() { host_env = std::make_unique<ScopedEnv>(kPrintHostEnv, host.c_str()); }

  // Each test's own queue, to a listener that records what arrives.
  test::CupsPrinter cups;
  test::CaptureListener& device = cups.device;
  test::CupsQueue& queue = cups.queue;
};

TEST_F(CupsDrivers, WinSystemJobArrivesWithItsCopiesOnTheQueuePaper) {
  use_print_host();
  ASSERT_TRUE(cups.ready());
  ASSERT_TRUE(queue.hold(true));

  const std::string photo = jpeg(640, 480);
  WinSystemPrinter printer(queue.name());
  ASSERT_TRUE(printer.connect());
  auto r = printer.print(bytes_of(photo), 2);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, "2 매 인쇄 완료");

  auto jobs = queue.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["job-name"], "LumiVista");
  EXPECT_EQ(jobs[0]["copies"], "2");
  EXPECT_EQ(jobs[0]["print-scaling"], "fit");
  EXPECT_FALSE(jobs[0].contains("media")) << jobs[0]["media"];  // the queue's own paper

  ASSERT_TRUE(queue.hold(false));
  ASSERT_TRUE(device.wait_for_connections(1, 30s));
  EXPECT_EQ(device.connections().at(0), repeat(photo, 2));
  EXPECT_EQ(printer.status(), PrinterStatus::ready());
}

TEST_F(CupsDrivers, Zd230JobSendsThePrefixThenTheLabelPage) {
  use_print_host();
  ASSERT_TRUE(cups.ready());
  ASSERT_TRUE(queue.hold(true));

  const std::string photo = jpeg(600, 900);
  WinGdiPrinter printer(queue.name());
  ASSERT_TRUE(printer.connect());
  auto r = printer.print(bytes_of(photo), 3);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_TRUE(r->starts_with("WinGdi 3 매 인쇄 완료 (PRINT_OK elapsed_ms=")) << *r;
  EXPECT_TRUE(r->ends_with(" printer=" + queue.name() + ")")) << *r;

  auto jobs = queue.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["job-name"], "LumiVista ZD230 ZPL prefix");
  EXPECT_EQ(jobs[1]["job-name"], "LumiVista ZD230 100x150");
  EXPECT_EQ(jobs[1]["copies"], "3");
  EXPECT_EQ(jobs[1]["media"], "Custom.100x150mm");

  ASSERT_TRUE(queue.hold(false));
  ASSERT_TRUE(device.wait_for_connections(2, 30s));
  auto got = device.connections();
  EXPECT_EQ(got.at(0), WinGdiPrinter::kZplPrefix);
  EXPECT_EQ(got.at(1), repeat(photo, 3));
  for (const auto& e : fs::directory_iterator(print_temp_dir_path())) {
    EXPECT_NE(e.path().extension(), ".jpg") << e.path();  // the job image is gone
  }
}

TEST_F(CupsDrivers, Ds620SixByFourPhotoArrivesAsOnePagePerCopy) {
  ASSERT_TRUE(cups.ready());
  ASSERT_TRUE(queue.hold(true));

  WinDs620Printer printer(queue.name(), false, true, true);
  ASSERT_TRUE(printer.connect());
  printer.set_paper_size("6x4");
  auto r = printer.print(bytes_of(jpeg(1800, 1200)), 2);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, "DS620 2매 인쇄 완료");

  auto jobs = queue.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  for (auto& job : jobs) {
    EXPECT_EQ(job["job-name"], "LumiVista DS620");
    EXPECT_EQ(job.contains("copies") ? job["copies"] : "1", "1");
    EXPECT_EQ(job["media"], "Custom.152.4x101.6mm");
    EXPECT_EQ(job["cutter"], "standard");
  }

  ASSERT_TRUE(queue.hold(false));
  ASSERT_TRUE(device.wait_for_connections(2, 30s));
  for (const std::string& doc : device.connections()) {
    auto page = image::decode(doc);
    ASSERT_TRUE(page) << page.error().full();
    EXPECT_EQ(page->width, 1800u);  // 6 x 4 inches at 300 dpi
    EXPECT_EQ(page->height, 1200u);
  }
}

TEST_F(CupsDrivers, InstalledPrinterNamesListTheQueues) {
  ASSERT_TRUE(cups.ready());
  auto names = installed_printer_names().value();
  EXPECT_NE(std::find(names.begin(), names.end(), queue.name()), names.end());
}

}  // namespace
}  // namespace lumivista
