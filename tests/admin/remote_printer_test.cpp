// The push-print server's set_printer in the administration service: the
// operator's profile written into printers.json as the file stands, kept out
// when the save fails, refused on the fallback store, and the printer service
// restarted after it, letting the picture it is sending finish first.
#include <gtest/gtest.h>

#include <thread>

#include "admin/remote_printer.hpp"
#include "common/log.hpp"
#include "config/data_dir.hpp"
#include "fakes/pty_pair.hpp"
#include "print_queue/submit.hpp"
#include "printer_service/service_fixture.hpp"
#include "server_sync/commands.hpp"
#include "support/small_photo.hpp"
#include "support/temp_dir.hpp"
#include "web_admin/stub_programs.hpp"

namespace lumivista::admin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const std::string kPrinterExe = "lumivista-printer.exe";

PrinterProfile other_profile() {
  return PrinterProfile::create("label", "Label", PrinterModel::WindowsGeneric, {Connection::WinSystem{"P"}});
}

// The service's list always holds its printer service: a list without one
// would have the restart end every printer service of this user by name.
class RemotePrinter : public ::testing::Test {
 protected:
  RemotePrinter() {
    bin.add(kPrinterExe);
    processes->items.emplace_back(bin.path(), "printer");
    processes->items.front().start();
  }
  web_admin::test::StubBin bin;
  web_admin::WatchedProcesses processes = std::make_shared<web_admin::WatchedProcessList>();
};

TEST_F(RemotePrinter, WritesTheOperatorProfileThenRestartsThePrinterService) {
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 1));
  const pid_t first = bin.starts(kPrinterExe).at(0);

  test::TempDir dir("lv-remote-printer");
  web_admin::SharedPrinterStore shared;
  shared.store = PrinterStore{dir / "printers.json", {}};
  shared.store.upsert(other_profile());
  log::Capture logs;

  // The file as another program saved it after this service loaded its store.
  ASSERT_TRUE(PrinterStore::update(dir / "printers.json", [](PrinterStore& s) {
    s.upsert(PrinterProfile::create("receipt", "Receipt", PrinterModel::GenericEscPos, {Connection::WinSystem{"R"}}));
    return true;
  }));

  ASSERT_TRUE(select_printer_remotely(shared, processes, "Office Printer").has_value());
  // Returns only once the printer service was started again.
  EXPECT_FALSE(bin.runs_stub(first, kPrinterExe));
  EXPECT_TRUE(processes->items.front().is_running());
  EXPECT_TRUE(bin.wait_for_starts(kPrinterExe, 2));
  // The command's own line comes from the command handler, once.
  EXPECT_FALSE(logs.contains("selected_printer updated: \"Office Printer\""));
  auto saved = PrinterStore::load(dir / "printers.json");
  ASSERT_TRUE(saved.has_value());
  // What the file held is kept; the store in memory is the file now.
  ASSERT_EQ(saved->data.printers.size(), 2u);
  EXPECT_EQ(saved->data.printers[0].id, "receipt");
  const PrinterProfile& chosen = saved->data.printers[1];
  EXPECT_EQ(chosen.id, "win-system-server-set");
  EXPECT_EQ(chosen.name, "Office Printer");
  EXPECT_EQ(shared.store.data, saved->data);
}

TEST_F(RemotePrinter, FailsWithoutChangingTheStoreOrThePrinterService) {
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 1));
  test::TempDir dir("lv-remote-printer");
  // A folder that cannot be made: a file stands in its place.
  test::write_file(dir / "file", "");
  struct Case {
    std::string name;
    fs::path path;
    bool fallback;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"unsaved", dir / "file" / "printers.json", false, "printers.json 저장 실패: "},
      {"fallback store", dir / "lv_empty_printers.json", true, "printers.json 로드 실패: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web_admin::SharedPrinterStore shared;
    shared.store = PrinterStore{c.path, {}};
    shared.store.upsert(other_profile());
    shared.fallback = c.fallback;
    const PrinterStoreData before = shared.store.data;
    auto result = select_printer_remotely(shared, processes, "P");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(c.prefix)) << result.error();
    EXPECT_EQ(shared.store.data, before);
    EXPECT_FALSE(fs::exists(c.path));
  }
  EXPECT_EQ(bin.starts(kPrinterExe).size(), 1u);
  EXPECT_TRUE(processes->items.front().is_running());
}

// A remote printer choice while the printer service sends a picture at
// 19,200 baud (a line taking 1,920 bytes a second): the service, asked to
// end, sends the rest of the picture, files the job and ends; the picture
// reached the printer whole and once, and the service that starts again
// reads the new profile.
TEST(RemotePrinterChoice, ThePictureBeingSentFinishesWholeOnceAndTheServiceRestartsWithTheNewProfile) {
  test::TempDir dir("lv-remote-printing");
  const fs::path data = data_dir(), serial = dir / "serial", log = dir / "printer.log";
  fs::create_directories(serial);
  fs::create_directories(data / "pending");
  // The real service under its image name, its output kept apart per run.
  test::write_file(dir / kPrinterExe, fmt::format("#!/bin/sh\nLUMIVISTA_SERIAL_DIR='{}' exec '{}/{}' >> '{}' 2>&1\n",
                                                  serial.string(), LUMIVISTA_BIN_DIR, kPrinterExe, log.string()));
  fs::permissions(dir / kPrinterExe, fs::perms::owner_all);
  auto receipt = PrinterProfile::create("receipt-1", "영수증", PrinterModel::GenericEscPos,
                                        Connection{Connection::Serial{"COM7", 19200, 8, Parity::None, 1, FlowControl::None}});
  receipt.print_width = 576;  // 72 bytes a row
  ASSERT_TRUE((PrinterStore{data / "printers.json", {{receipt}}}.save()));
  // 540 rows: some 39 KB, twice what the line holds before it blocks.
  QueueJob job;
  job.job_id = "slow";
  ASSERT_TRUE(print_queue::submit_job(data / "pending", job, test::small_photo_png(64, 60)));
  constexpr uint32_t kRows = 540;
  constexpr size_t kRasterBytes = 8 + size_t{72} * kRows;

  test::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << pty.error();
  ASSERT_TRUE(pty.link_as(serial, "COM7"));
  pty.set_read_rate(1920);
  auto processes = std::make_shared<web_admin::WatchedProcessList>();
  processes->items.emplace_back(dir.path(), "printer");
  {
    std::lock_guard lock(processes->mutex);
    processes->items.front().start();
  }
  ASSERT_TRUE(pty.wait_for_bytes(2000, 30s)) << test::read_file(log);

  web_admin::SharedPrinterStore shared;
  shared.store = *PrinterStore::load(data / "printers.json");
  server_sync::AdminCommandHandler commands(
      [&](const std::string& name) { return select_printer_remotely(shared, processes, name); });
  std::optional<server_sync::CommandOutcome> outcome;
  std::thread remote([&] {
    outcome = server_sync::dispatch_instruction(commands, {"C1", "set_printer", R"({"printer_name":"Office"})"});
  });
  ASSERT_TRUE(test::eventually(
      [&] { return test::read_file(log).find("종료 요청: 진행 중인 인쇄를 마치고 종료") != std::string::npos; }, 30s))
      << test::read_file(log);
  EXPECT_LT(pty.received().size(), kRasterBytes) << "asked to end in the middle of the picture";
  pty.set_read_rate(0);
  remote.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, server_sync::CommandOutcome::applied());

  EXPECT_TRUE(fs::exists(data / "done" / "slow.json"));
  EXPECT_TRUE(pty.wait_until([](const std::string& b) { return !test::printed_copies(b).empty(); }, 10s));
  EXPECT_EQ(test::printed_copies(pty.received()), (std::map<uint32_t, int>{{kRows, 1}}));
  EXPECT_EQ(pty.received().size(), 2 + 4 + 4 + kRasterBytes + 4) << "init, width, margin, the picture and its cut";
  ASSERT_TRUE(test::eventually([&] {
    const std::string text = test::read_file(log);
    return text.find("Printer 시작:") != text.rfind("Printer 시작:");
  }, 20s)) << test::read_file(log);
  const std::string text = test::read_file(log);
  EXPECT_NE(text.find("워커 생성: [win-system-server-set] Office", text.find("Printer 종료")), std::string::npos) << text;
  stop_watched_process_task(processes, "printer");
}

}  // namespace
}  // namespace lumivista::admin
