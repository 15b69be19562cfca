// The push-print server's set_printer in the administration service: the
// operator's profile through the shared store, kept when the save fails,
// refused on the fallback store, and the printer service restarted after it.
#include <gtest/gtest.h>

#include "admin/remote_printer.hpp"
#include "common/log.hpp"
#include "support/temp_dir.hpp"
#include "web_admin/stub_programs.hpp"

namespace lumivista::admin {
namespace {

namespace fs = std::filesystem;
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

  ASSERT_TRUE(select_printer_remotely(shared, processes, "Office Printer").has_value());
  // Returns only once the printer service was started again.
  EXPECT_FALSE(bin.runs_stub(first, kPrinterExe));
  EXPECT_TRUE(processes->items.front().is_running());
  EXPECT_TRUE(bin.wait_for_starts(kPrinterExe, 2));
  EXPECT_TRUE(logs.contains("selected_printer updated: \"Office Printer\""));
  auto saved = PrinterStore::load(dir / "printers.json");
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->data.printers.size(), 2u);
  // Other profiles on the same printer stay as they were.
  EXPECT_TRUE(saved->data.printers[0].enabled);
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

}  // namespace
}  // namespace lumivista::admin
