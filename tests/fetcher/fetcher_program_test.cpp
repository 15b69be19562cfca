// lumivista-fetcher.exe as a real program against the fake push-print
// server, and the job it queues printed by the real printer service.
#include <gtest/gtest.h>

#include <signal.h>

#include "common/digest.hpp"
#include "common/program_names.hpp"
#include "config/config.hpp"
#include "fakes/fake_push_print_server.hpp"
#include "fakes/pty_pair.hpp"
#include "printer/store.hpp"
#include "support/child_process.hpp"
#include "support/small_photo.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::FakePushPrintServer;
using test::Reply;

class FetcherProgramTest : public ::testing::Test {
 protected:
  test::TempDir root{"fetcher-program"};
  fs::path program_data = root / "ProgramData";
  fs::path data = program_data / "LumiVista";
  fs::path work = root / "work";
  fs::path serial_dir = root / "serial";
  FakePushPrintServer server;
  int runs = 0;

  void SetUp() override {
    fs::create_directories(work);
    fs::create_directories(serial_dir);
  }

  void write_config() {
    Config config;
    PushPrintConfig push;
    push.server_url = server.server_url();
    push.device_id = "kiosk-7";
    push.location = "gangnam";
    push.poll_interval_secs = 1;
    config.push_print = push;
    config.central = CentralConfig{server.base_url()};
    ASSERT_TRUE(Config::save(config, work / "config.toml"));
  }

  std::unique_ptr<ChildProcess> start(std::string_view program, const fs::path& cwd) {
    auto child = std::make_unique<ChildProcess>(
        std::vector<std::string>{std::string(LUMIVISTA_BIN_DIR) + "/" + std::string(program)},
        std::vector<std::pair<std::string, std::string>>{{"ProgramData", program_data.string()},
                                                         {"LUMIVISTA_SERIAL_DIR", serial_dir.string()},
                                                         {"NO_COLOR", "1"}},
        cwd, root / fmt::format("run-{}.log", runs++));
    EXPECT_TRUE(child->started());
    return child;
  }
};

TEST_F(FetcherProgramTest, WithoutItsSectionTheFetcherStopsBeforeDoingAnything) {
  auto child = start(program::kFetcher, work);
  auto status = child->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(child->output().find("config.toml에 [push_print] 섹션 필요"), std::string::npos) << child->output();
  EXPECT_FALSE(fs::exists(data / "pending"));
}

TEST_F(FetcherProgramTest, AQueueFolderThatCannotBeMadeEndsStartUp) {
  write_config();
  fs::create_directories(data);
  test::write_file(data / "pending", "a file where the folder belongs");
  auto child = start(program::kFetcher, work);
  EXPECT_EQ(child->wait(20s), 1);
  EXPECT_NE(child->output().find("Error: 큐 디렉토리 생성 실패: "), std::string::npos) << child->output();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FetcherProgramTest, AHandedOutJobIsQueuedThenPrintedAndFiled) {
  const std::string image = test::small_photo_png();
  server.script("POST", server.path("/queue/claim-next"),
                {FakePushPrintServer::job("j1", "images/j1.png", digest::sha256_hex(image), R"("copies":1)"),
                 FakePushPrintServer::no_job()});
  server.script("POST", server.path("/print/job/j1/claim"), {FakePushPrintServer::claim(true)});
  server.script("GET", "/images/j1.png", {Reply::text(200, image)});
  write_config();
  const std::string status_path = server.path("/print/job/j1/status");

  auto fetcher = start(program::kFetcher, work);
  ASSERT_TRUE(test::eventually([&] { return server.count("POST", status_path) == 1; }, 20s)) << fetcher->output();
  fs::path pending = data / "pending";
  EXPECT_EQ(test::read_file(pending / "j1.img"), image);
  EXPECT_EQ(test::read_file(pending / "j1.json"),
            R"({"job_id":"j1","image_path":")" + (pending / "j1.img").string() +
                R"(","density":12,"copies":1,"server_url":")" + server.server_url() + R"(","device_id":"kiosk-7"})");
  auto registrations = server.requests("POST", server.path("/device/register"));
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].body,
            R"j({"deviceId":"kiosk-7","deviceModel":"LumiVista Cpp (Windows)","fcmToken":"polling_only","location":"gangnam"})j");
  EXPECT_EQ(server.requests("POST", status_path)[0].body, R"({"deviceId":"kiosk-7","status":"processing"})");
  EXPECT_EQ(server.requests()[0].path, server.path("/device/register")) << "registration comes first";
  // Idle now: one claim-next per poll interval.
  ASSERT_TRUE(test::eventually([&] { return server.count("POST", server.path("/queue/claim-next")) >= 3; }, 10s));
  fetcher->signal(SIGKILL);
  fetcher->wait(10s);
  std::string log = fetcher->output();
  for (std::string line :
       {"Fetcher 시작: server=" + server.server_url() + ", device=kiosk-7, location=gangnam",
        std::string("디바이스 등록: token=polling_only"), std::string("Polling 루프 시작 (간격: 1초)"),
        std::string("[poll] 작업: jobId=j1"), "[j1] 다운로드 URL: " + server.base_url() + "/images/j1.png",
        fmt::format("[j1] 다운로드 완료: {} bytes", image.size()), std::string("[j1] 큐 등록 완료")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }

  // The printer service takes the job from there.
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << pty.error();
  ASSERT_TRUE(pty.link_as(serial_dir, "COM5"));
  auto profile = PrinterProfile::create("receipt-1", "영수증", PrinterModel::GenericEscPos,
                                        Connection{Connection::Serial{"COM5", 115200, 8, Parity::None, 1, FlowControl::None}});
  profile.print_width = 64;
  ASSERT_TRUE((PrinterStore{data / "printers.json", {{profile}}}.save()));
  server.clear_requests();
  auto printer = start(program::kPrinter, root.path());
  ASSERT_TRUE(test::eventually([&] { return fs::exists(data / "done" / "j1.json"); }, 30s)) << printer->output();
  EXPECT_TRUE(fs::exists(data / "done" / "j1.img"));
  EXPECT_FALSE(fs::exists(pending / "j1.json"));
  EXPECT_TRUE(pty.received().starts_with("\x1b@"));
  // Logged and reported once the filing is durable, a moment after the record shows in `done`.
  EXPECT_TRUE(printer->wait_for_output("[receipt-1] 완료 [j1]", 10s)) << printer->output();
  ASSERT_TRUE(test::eventually([&] { return server.count("POST", status_path) >= 1; }, 10s));
  auto completed = server.requests("POST", status_path);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].body, R"({"deviceId":"kiosk-7","printer_id":"receipt-1","status":"completed"})");
  printer->signal(SIGTERM);
  EXPECT_EQ(printer->wait(10s), 0);
}

}  // namespace
}  // namespace lumivista
