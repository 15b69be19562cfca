// The print-queue service as a real program: first start, printing from the
// queue onto a serial printer, and a crash in the middle of a run.
#include <gtest/gtest.h>

#include <signal.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fakes/capture_listener.hpp"
#include "fakes/cups_queue.hpp"
#include "fakes/pty_pair.hpp"
#include "printer/store.hpp"
#include "support/child_process.hpp"
#include "support/small_photo.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempDir;

class PrinterServiceTest : public ::testing::Test {
 protected:
  TempDir root{"printer-service"};
  std::filesystem::path program_data = root / "ProgramData";
  std::filesystem::path data = program_data / "LumiVista";
  std::filesystem::path serial_dir = root / "serial";
  int runs = 0;

  void SetUp() override {
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(serial_dir);
  }

  std::unique_ptr<ChildProcess> start() {
    auto child = std::make_unique<ChildProcess>(
        std::vector<std::string>{std::string(LUMIVISTA_BIN_DIR) + "/lumivista-printer.exe"},
        std::vector<std::pair<std::string, std::string>>{{"ProgramData", program_data.string()},
                                                         {"LUMIVISTA_SERIAL_DIR", serial_dir.string()},
                                                         {"NO_COLOR", "1"}},
        root.path(), root / fmt::format("run-{}.log", runs++));
    EXPECT_TRUE(child->started());
    return child;
  }

  void write_profiles(const std::vector<PrinterProfile>& profiles) {
    PrinterStore store{data / "printers.json", {profiles}};
    ASSERT_TRUE(store.save());
  }

  // A small photo and its job file, written as every producer writes them.
  void queue_job(const std::string& id, const std::string& paper_type = "") {
    auto png = test::small_photo_png();
    auto pending = data / "pending";
    std::filesystem::create_directories(pending);
    test::write_file(pending / (id + ".png.part"), png);
    std::filesystem::rename(pending / (id + ".png.part"), pending / (id + ".png"));
    test::write_file(pending / (id + ".json.part"),
                     fmt::format(R"({{"job_id":"{}","image_path":"{}","copies":1{}}})", id, (pending / (id + ".png")).string(),
                                 paper_type.empty() ? "" : fmt::format(R"(,"paper_type":"{}")", paper_type)));
    std::filesystem::rename(pending / (id + ".json.part"), pending / (id + ".json"));
  }

  std::set<std::string> jobs_in(const std::string& folder) const {
    std::set<std::string> ids;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(data / folder, ec)) {
      if (e.path().extension() == ".json") ids.insert(e.path().stem().string());
    }
    return ids;
  }
};

PrinterProfile serial_profile(const std::string& id, const std::string& port) {
  auto p = PrinterProfile::create(id, "영수증", PrinterModel::GenericEscPos,
                                  Connection{Connection::Serial{port, 115200, 8, Parity::None, 1, FlowControl::None}});
  p.print_width = 64;
  return p;
}

TEST_F(PrinterServiceTest, FirstStartMakesTheDefaultAndBuiltinProfiles) {
  auto child = start();
  ASSERT_TRUE(child->wait_for_output("Printer 시작: 1개 워커 / 큐 감시 " + (data / "pending").string(), 20s))
      << child->output();
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(10s), 0);
  std::string log = child->output();
  for (const char* line : {"설정 파일 로드 실패, 기본값 사용: 설정 파일 읽기 실패: config.toml",
                           "printers.json 비어있음 → legacy [bixolon] 마이그레이션",
                           "기존 프로파일을 builtin 으로 승격: printer-default", "builtin 프로파일 반영 완료",
                           "paper_types 기본값 마이그레이션 완료", "인쇄 모드: Race",
                           "워커 생성: [printer-default] 기본 프린터 (BixolonSrp350III, width=520)"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  auto store = PrinterStore::load(data / "printers.json");
  ASSERT_TRUE(store);
  ASSERT_EQ(store->data.printers.size(), 1u);
  EXPECT_TRUE(store->data.printers[0].builtin);
  EXPECT_EQ(store->data.printers[0].accepted_paper_types,
            (std::vector<std::string>{"small", "default", "instax", "a4", "narrow"}));
  for (const char* folder : {"pending", "done", "aborted"}) EXPECT_TRUE(std::filesystem::is_directory(data / folder));
}

TEST_F(PrinterServiceTest, UnreadablePrintersFileIsKept) {
  test::write_file(data / "printers.json", "{ not json");
  auto child = start();
  ASSERT_TRUE(child->wait_for_output("Printer 시작:", 20s)) << child->output();
  child->signal(SIGINT);
  EXPECT_EQ(child->wait(10s), 0);
  EXPECT_NE(child->output().find("printers.json 로드 실패: 프린터 설정 파싱 실패: "), std::string::npos);
  EXPECT_EQ(test::read_file(data / "printers.json"), "{ not json");
}

TEST_F(PrinterServiceTest, BlockedQueueFolderEndsStartUp) {
  test::write_file(data / "pending", "a file where the folder belongs");
  auto child = start();
  EXPECT_EQ(child->wait(20s), 1);
  EXPECT_NE(child->output().find("Error: "), std::string::npos);
}

TEST_F(PrinterServiceTest, PrintsQueuedJobsOnASerialPrinter) {
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << pty.error();
  ASSERT_TRUE(pty.link_as(serial_dir, "COM5"));
  write_profiles({serial_profile("receipt-1", "COM5")});
  queue_job("kiosk-1");
  auto child = start();
  ASSERT_TRUE(test::eventually([&] { return jobs_in("done").count("kiosk-1") == 1; }, 30s)) << child->output();
  EXPECT_TRUE(std::filesystem::exists(data / "done" / "kiosk-1.png"));
  EXPECT_TRUE(jobs_in("pending").empty());
  std::string bytes = pty.received();
  EXPECT_TRUE(bytes.starts_with("\x1b@")) << bytes.size();
  EXPECT_NE(child->output().find("[receipt-1]"), std::string::npos) << child->output();
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(10s), 0);
}

TEST_F(PrinterServiceTest, PrintsOnACupsPagePrinterAndASerialPrinterSideBySide) {
  ASSERT_TRUE(test::cups_server_set()) << test::kNoCupsMessage;
  test::CaptureListener listener;
  ASSERT_TRUE(listener.ok());
  test::CupsQueue queue(listener.port());
  ASSERT_TRUE(queue.ok()) << queue.error();
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << pty.error();
  ASSERT_TRUE(pty.link_as(serial_dir, "COM7"));
  auto receipt = serial_profile("receipt-1", "COM7");
  receipt.accepted_paper_types = std::vector<std::string>{"small"};
  auto page = PrinterProfile::create("page-1", "A4", PrinterModel::WindowsGeneric,
                                     Connection{Connection::WinSystem{queue.name()}});
  page.accepted_paper_types = std::vector<std::string>{"a4"};
  write_profiles({receipt, page});
  queue_job("to-page", "a4");
  queue_job("to-receipt", "small");
  auto child = start();
  ASSERT_TRUE(test::eventually([&] { return jobs_in("done").size() == 2; }, 60s)) << child->output();
  ASSERT_TRUE(listener.wait_for_connections(1, 30s));
  // A raw queue hands the page printer the photo itself.
  EXPECT_EQ(listener.connections()[0], test::read_file(data / "done" / "to-page.png"));
  EXPECT_TRUE(pty.received().starts_with("\x1b@"));
  // Logged once the filing is durable, a moment after the record shows in `done`.
  EXPECT_TRUE(child->wait_for_output("[page-1] 완료 [to-page]", 10s)) << child->output();
  EXPECT_TRUE(child->wait_for_output("[receipt-1] 완료 [to-receipt]", 10s)) << child->output();
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(10s), 0);
}

TEST_F(PrinterServiceTest, KilledMidRunLosesAndRepeatsNoJob) {
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << pty.error();
  ASSERT_TRUE(pty.link_as(serial_dir, "COM6"));
  write_profiles({serial_profile("receipt-1", "COM6")});
  constexpr int kJobs = 200;
  std::set<std::string> all;
  for (int i = 0; i < kJobs; ++i) {
    auto id = fmt::format("job-{:03}", i);
    queue_job(id);
    all.insert(id);
  }
  std::mt19937 rng(std::random_device{}());
  {
    auto child = start();
    // Let it print for a random while, then end it without warning.
    auto target = std::uniform_int_distribution<int>(5, kJobs - 20)(rng);
    test::eventually([&] { return static_cast<int>(jobs_in("done").size()) >= target; }, 60s);
    child->signal(SIGKILL);
    child->wait(10s);
  }
  auto child = start();
  // A claim left by the killed run waits for the maintenance pass; the rest
  // must all be printed by the second run. Polled until it holds, since the
  // last job may be on its way from its claim into `done` while we look.
  auto claimed = [&](const std::string& id) {
    for (const auto& e : std::filesystem::directory_iterator(data / "pending")) {
      if (e.path().filename().string().starts_with(id + ".json.inflight_")) return true;
    }
    return false;
  };
  std::vector<std::string> missing;
  auto settled = [&] {
    std::set<std::string> seen = jobs_in("done");
    auto aborted = jobs_in("aborted");
    seen.insert(aborted.begin(), aborted.end());
    missing.clear();
    for (const auto& id : all) {
      if (!seen.count(id)) missing.push_back(id);
    }
    // At most the one job the kill caught in hand may still sit claimed, and
    // only as a claim (never lost).
    return missing.empty() || (missing.size() == 1 && claimed(missing[0]));
  };
  EXPECT_TRUE(test::eventually(settled, 90s)) << fmt::format("missing: {}", fmt::join(missing, ", "))
                                              << child->output();
  auto done = jobs_in("done");
  auto aborted = jobs_in("aborted");
  for (const auto& id : done) EXPECT_EQ(aborted.count(id), 0u) << id;
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(10s), 0);
}

}  // namespace
}  // namespace lumivista
