// The print-queue service as a real program in a private data folder: its
// printers, jobs written as the producers write them, and what reached a
// receipt printer told apart by job (support/escpos_wire.hpp).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "image_proc/image.hpp"
#include "platform/net.hpp"
#include "printer/store.hpp"
#include "support/child_process.hpp"
#include "support/escpos_wire.hpp"
#include "support/small_photo.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::test {

// The picture of job number `n`: 64 dots wide (a receipt profile's print
// width, so nothing is scaled) and 16 + n rows high. Each copy's raster
// header at the printer therefore tells which job it was.
inline std::string job_picture(int n) { return small_photo_png(64, static_cast<uint32_t>(16 + n)); }

// A plain grey PNG picture of any size.
inline std::string png_of(uint32_t w, uint32_t h) {
  auto png = image::encode_png(image::Image::filled(w, h, 3, 128));
  EXPECT_TRUE(png);
  return png ? *png : std::string();
}

inline PrinterProfile serial_profile(const std::string& id, const std::string& port, uint32_t baud = 115200) {
  auto p = PrinterProfile::create(id, "영수증", PrinterModel::GenericEscPos,
                                  Connection{Connection::Serial{port, baud, 8, Parity::None, 1, FlowControl::None}});
  p.print_width = 64;
  return p;
}

class PrinterServiceTest : public ::testing::Test {
 protected:
  TempDir root{"printer-service"};
  std::filesystem::path program_data = root / "ProgramData";
  std::filesystem::path data = program_data / "LumiVista";
  std::filesystem::path pending = data / "pending";
  std::filesystem::path serial_dir = root / "serial";
  int runs = 0;
  // More of the service's environment (its test settings), for each start.
  std::vector<std::pair<std::string, std::string>> service_env;

  void SetUp() override {
    std::filesystem::create_directories(pending);
    std::filesystem::create_directories(serial_dir);
  }

  // Starts the service; `launcher` comes before it on the command line
  // (prlimit with a memory limit, say).
  std::unique_ptr<ChildProcess> start(std::vector<std::string> launcher = {}) {
    auto argv = std::move(launcher);
    argv.push_back(std::string(LUMIVISTA_BIN_DIR) + "/lumivista-printer.exe");
    std::vector<std::pair<std::string, std::string>> env{{"ProgramData", program_data.string()},
                                                         {"LUMIVISTA_SERIAL_DIR", serial_dir.string()},
                                                         {"NO_COLOR", "1"}};
    env.insert(env.end(), service_env.begin(), service_env.end());
    auto child = std::make_unique<ChildProcess>(argv, env, root.path(), root / fmt::format("run-{}.log", runs++));
    EXPECT_TRUE(child->started());
    return child;
  }

  void write_profiles(const std::vector<PrinterProfile>& profiles) {
    PrinterStore store{data / "printers.json", {profiles}};
    ASSERT_TRUE(store.save());
  }

  // A file renamed into place whole, as every producer writes.
  static void put_whole(const std::filesystem::path& target, std::string_view bytes) {
    auto part = target.parent_path() / (target.filename().string() + ".part");
    write_file(part, bytes);
    std::filesystem::rename(part, target);
  }

  // Job number `n` with its picture; `extra` is added to the record's members.
  void queue_job(const std::string& id, int n = 0, const std::string& extra = "") {
    auto image = pending / (id + ".png");
    put_whole(image, job_picture(n));
    queue_record(id, image.string(), extra);
  }
  void queue_record(const std::string& id, const std::string& image_path_json, const std::string& extra = "") {
    put_whole(pending / (id + ".json"), fmt::format(R"({{"job_id":"{}","image_path":"{}"{}{}}})", id,
                                                     image_path_json, extra.empty() ? "" : ",", extra));
  }

  // A new lock file at `path`, held by this process for as long as the
  // descriptor lives.
  static platform::Descriptor locked_file(const std::filesystem::path& path) {
    platform::Descriptor held(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    EXPECT_TRUE(held.valid()) << std::strerror(errno);
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(held.get(), F_SETLK, &lock), 0) << std::strerror(errno);
    return held;
  }

  // Another copy's lock file renamed over the service's lock path, held by
  // this process for as long as the descriptor lives. Renamed in whole: a
  // removal first would let the service make a file of its own there at once.
  platform::Descriptor take_over_lock() const {
    const std::filesystem::path taker = data / "locks" / "taker.lock";
    platform::Descriptor held = locked_file(taker);
    const std::filesystem::path lock_path = data / "locks" / "lumivista-printer.exe.lock";
    EXPECT_EQ(::rename(taker.c_str(), lock_path.c_str()), 0) << std::strerror(errno);
    return held;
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

}  // namespace lumivista::test
