// The ESC/POS driver: exact bytes and pieces over a pty pair, bit-image bands,
// copies, port-open retries, send failures and bad input.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "config/data_dir.hpp"
#include "fakes/pty_pair.hpp"
#include "image_proc/image.hpp"
#include "printer/serial.hpp"
#include "support/escpos_wire.hpp"
#include "support/own_pids.hpp"
#include "support/picture_bytes.hpp"
#include "support/scoped_mounts.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

using namespace std::chrono_literals;
using test::bytes_of;
using test::pattern;
using test::png;
using test::ScopedEnv;
using test::TempDir;

std::string str(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

// The expected GS v 0 block of pattern(w, h).
std::string raster_of_pattern(uint32_t w, uint32_t h) {
  const uint32_t bw = (w + 7) / 8;
  std::string out = str({0x1D, 0x76, 0x30, 0x00, uint8_t(bw % 256), uint8_t(bw / 256), uint8_t(h % 256),
                         uint8_t(h / 256)});
  for (uint32_t y = 0; y < h; ++y) {
    std::string row(bw, '\0');
    if (y == 0) {
      std::fill(row.begin(), row.end(), '\xFF');
    } else {
      row[0] = '\xE0';
    }
    out += row;
  }
  return out;
}

// One log of the port's calls and the job's waits, in order.
struct Events : Sleeper {
  std::vector<std::string> log;
  std::string sent;  // bytes that reached the printer, kept beyond the port's life
  std::function<void(const std::string&)> on_event;  // called with each entry as it is logged
  void add(std::string entry) {
    log.push_back(std::move(entry));
    if (on_event) on_event(log.back());
  }
  void sleep_for(std::chrono::milliseconds d) override { add(fmt::format("sleep {}", d.count())); }
};

// Wraps a real port (or stands alone) and records every call. Standing
// alone it is a line with an output queue: a write puts bytes in it, a flush
// sends them to the printer, a discard drops them.
class RecordingPort : public SerialPort {
 public:
  RecordingPort(Events& ev, std::unique_ptr<SerialPort> inner) : ev_(ev), inner_(std::move(inner)) {}
  WriteResult write_all(std::span<const uint8_t> b) override {
    ev_.add(fmt::format("write {}", b.size()));
    if (fail_write_call == ++writes) {
      // The line takes the start of the write, then nothing for the time-out.
      const size_t taken = std::min(taken_before_failing, b.size());
      queue(b.first(taken));
      return std::unexpected(WriteFailure{Error("write timed out"), taken});
    }
    if (inner_) {
      auto written = inner_->write_all(b);
      if (written) ev_.sent.append(reinterpret_cast<const char*>(b.data()), b.size());
      return written;
    }
    queue(b);
    return {};
  }
  Status flush() override {
    ev_.add("flush");
    if (fail_flush_call == ++flushes) {
      // Some of the queue goes out, the rest stays.
      const size_t out = queued_.size() - std::min(left_queued, queued_.size());
      ev_.sent += queued_.substr(0, out);
      queued_.erase(0, out);
      return fail("flush refused");
    }
    ev_.sent += queued_;
    queued_.clear();
    return inner_ ? inner_->flush() : ok();
  }
  Status discard() override {
    ev_.add("discard");
    // A line that keeps what it took (a pty) sends it all the same.
    if (keeps_what_it_took) ev_.sent += queued_;
    queued_.clear();
    return inner_ ? inner_->discard() : ok();
  }
  Result<size_t> read_some(std::span<uint8_t>) override { return size_t{0}; }
  const std::string& device_name() const override { return inner_ ? inner_->device_name() : kDevice; }

  int fail_write_call = 0;  // 1-based write call that fails
  size_t taken_before_failing = 0;
  int fail_flush_call = 0;  // 1-based flush call that fails
  size_t left_queued = 0;   // what that flush leaves in the queue
  bool keeps_what_it_took = false;
  // The device a standalone port is.
  static inline const std::string kDevice = "COM3";
  int writes = 0;
  int flushes = 0;

 private:
  void queue(std::span<const uint8_t> b) { queued_.append(reinterpret_cast<const char*>(b.data()), b.size()); }

  Events& ev_;
  std::unique_ptr<SerialPort> inner_;
  std::string queued_;
};

PrinterProfile serial_profile(PrinterModel model, std::string port, uint32_t width) {
  PrinterProfile p;
  p.id = "receipt";
  p.name = "Receipt";
  p.model = model;
  p.connection.value = SerialConnection{std::move(port), 9600, 8, Parity::None, 1, FlowControl::None};
  p.print_width = width;
  return p;
}

std::unique_ptr<SerialPrinter> make(PrinterModel model, uint32_t width, const std::string& port = "COM3") {
  auto p = SerialPrinter::from_profile(serial_profile(model, port, width), ImageProcessingConfig{});
  EXPECT_TRUE(p);
  return p ? std::move(*p) : nullptr;
}

// A driver whose port is a standalone RecordingPort, in a data folder of its
// own (which keeps what a port is owed).
struct FakePortRig {
  TempDir data{"lv-serial-data"};
  ScopedEnv program_data{"ProgramData", data.path().c_str()};
  Events events;
  int opens = 0;
  std::function<void(RecordingPort&)> setup = [](RecordingPort&) {};
  void attach(SerialPrinter& printer) {
    printer.use_sleeper(events);
    printer.use_port_opener([this](std::string_view, const SerialSettings&) -> Result<std::unique_ptr<SerialPort>> {
      ++opens;
      auto p = std::make_unique<RecordingPort>(events, nullptr);
      setup(*p);
      return std::unique_ptr<SerialPort>(std::move(p));
    });
  }
};

TEST(SerialPrinter, RasterPictureArrivesExactlyInThePartsPieces) {
  TempDir dir("lv-serial");
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << pty.error();
  ASSERT_TRUE(pty.link_as(dir.path(), "COM3"));
  ScopedEnv env("LUMIVISTA_SERIAL_DIR", dir.path().c_str());

  auto printer = make(PrinterModel::BixolonSppR200, 576);
  Events events;
  printer->use_sleeper(events);
  printer->use_port_opener([&](std::string_view name, const SerialSettings& s) -> Result<std::unique_ptr<SerialPort>> {
    EXPECT_EQ(s.baud_rate, 9600u);
    EXPECT_EQ(s.write_timeout, 5000ms);
    auto real = open_serial_port(name, s);
    if (!real) return fail(real.error());
    return std::unique_ptr<SerialPort>(new RecordingPort(events, std::move(*real)));
  });
  ASSERT_TRUE(printer->connect());

  auto summary = printer->print(bytes_of(png(pattern(576, 100))), 1);
  ASSERT_TRUE(summary) << summary.error().full();

  const std::string expected = str({0x1B, 0x40, 0x1D, 0x57, 0x40, 0x02, 0x1D, 0x4C, 0x00, 0x00}) +
                               raster_of_pattern(576, 100) + str({0x1D, 0x56, 0x41, 0x01});
  ASSERT_EQ(raster_of_pattern(576, 100).substr(0, 8), str({0x1D, 0x76, 0x30, 0x00, 0x48, 0x00, 0x64, 0x00}));
  ASSERT_TRUE(pty.wait_for_bytes(expected.size(), 5s));
  EXPECT_EQ(pty.received(), expected);
  EXPECT_EQ(events.log, (std::vector<std::string>{"write 2", "flush", "sleep 100", "write 4", "flush", "write 4",
                                                  "flush", "write 4096", "flush", "sleep 10", "write 3112",
                                                  "flush", "write 4", "flush", "sleep 200"}));
  EXPECT_EQ(printer->status(), PrinterStatus::ready());
  for (const char* part : {"COM3", "1매", "576x100"}) EXPECT_NE(summary->find(part), std::string::npos) << *summary;
}

TEST(SerialPrinter, BitImageModeSendsExactBands) {
  auto printer = make(PrinterModel::BixolonSrp350III, 576);
  ASSERT_TRUE(printer->bit_image());
  FakePortRig rig;
  rig.attach(*printer);
  ASSERT_TRUE(printer->connect());
  auto black = image::Image::filled(576, 50, 1, 0);
  ASSERT_TRUE(printer->print_image(black, 1));

  // Bands of 24 rows: two full ones, then rows 48 and 49 with 50..71 white.
  std::string picture = str({0x1B, 0x33, 0x18});
  for (int band = 0; band < 3; ++band) {
    picture += str({0x1B, 0x2A, 0x21, 0x40, 0x02});
    for (int x = 0; x < 576; ++x) picture += band < 2 ? str({0xFF, 0xFF, 0xFF}) : str({0xC0, 0x00, 0x00});
    picture += '\x0A';
  }
  picture += str({0x1B, 0x32});
  ASSERT_EQ(picture.size(), 5u + 3 * (3 * 576 + 6));
  EXPECT_EQ(rig.events.sent, str({0x1B, 0x40, 0x1D, 0x57, 0x40, 0x02, 0x1D, 0x4C, 0x00, 0x00}) + picture +
                                str({0x1D, 0x56, 0x41, 0x01}));
}

TEST(SerialPrinter, CopiesRepeatOnlyThePictureAndTheCut) {
  for (uint32_t copies : {0u, 3u}) {
    SCOPED_TRACE(copies);
    auto printer = make(PrinterModel::GenericEscPos, 8);
    FakePortRig rig;
    rig.attach(*printer);
    ASSERT_TRUE(printer->connect());
    auto summary = printer->print_image(pattern(8, 2), copies);
    ASSERT_TRUE(summary) << summary.error().full();
    EXPECT_NE(summary->find(fmt::format("{}매", copies)), std::string::npos);

    std::string expected = str({0x1B, 0x40, 0x1D, 0x57, 0x08, 0x00, 0x1D, 0x4C, 0x00, 0x00});
    std::vector<std::string> log{"write 2", "flush", "sleep 100", "write 4", "flush", "write 4", "flush"};
    for (uint32_t i = 0; i < copies; ++i) {
      expected += raster_of_pattern(8, 2) + str({0x1D, 0x56, 0x41, 0x01});
      log.insert(log.end(), {"write 10", "flush", "write 4", "flush", "sleep 200"});
    }
    EXPECT_EQ(rig.events.sent, expected);
    EXPECT_EQ(rig.events.log, log);
    EXPECT_EQ(printer->status(), PrinterStatus::ready());
  }
}

TEST(SerialPrinter, AMissingPortIsTriedThreeTimesThenReported) {
  TempDir empty("lv-serial");
  ScopedEnv env("LUMIVISTA_SERIAL_DIR", empty.path().c_str());
  auto printer = make(PrinterModel::GenericEscPos, 576, "COM7");
  FakeSleeper sleeper;
  printer->use_sleeper(sleeper);
  ASSERT_TRUE(printer->connect());
  log::Capture logs;

  auto r = printer->print_image(pattern(576, 10), 1);
  ASSERT_FALSE(r);
  const std::string& text = r.error().to_string();
  EXPECT_TRUE(text.starts_with("COM 포트 열기 실패 (3회 재시도): COM7 (9600bps) — ")) << text;
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
  EXPECT_EQ(sleeper.sleeps(), (std::vector<std::chrono::milliseconds>{500ms, 500ms}));
  EXPECT_TRUE(logs.contains("COM 포트 열기 재시도 2/3"));
  EXPECT_TRUE(logs.contains("COM 포트 열기 재시도 3/3"));
  EXPECT_EQ(printer->status(), PrinterStatus::printing());

  // The caller connects again, and a port that opens only on the third
  // attempt still gets the job.
  ASSERT_TRUE(printer->connect());
  int attempts = 0;
  Events events;
  printer->use_sleeper(events);
  printer->use_port_opener([&](std::string_view, const SerialSettings&) -> Result<std::unique_ptr<SerialPort>> {
    if (++attempts < 3) return fail("Device or resource busy");
    return std::unique_ptr<SerialPort>(new RecordingPort(events, nullptr));
  });
  ASSERT_TRUE(printer->print_image(pattern(576, 10), 1));
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(std::vector<std::string>(events.log.begin(), events.log.begin() + 2),
            (std::vector<std::string>{"sleep 500", "sleep 500"}));
}

TEST(SerialPrinter, SendFailuresNameTheOffsetAndKeepPrinting) {
  struct Case {
    int fail_write_call;
    bool fail_flush;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      // Writes: ESC @, GS W, GS L, then the picture's first and second pieces.
      {5, false, {"COM 포트 전송 실패 (offset 4096)", "write timed out"}},
      {0, true, {"COM 포트 flush 실패", "flush refused"}},
  };
  for (const auto& c : cases) {
    auto printer = make(PrinterModel::GenericEscPos, 576);
    FakePortRig rig;
    rig.setup = [&](RecordingPort& p) {
      p.fail_write_call = c.fail_write_call;
      p.fail_flush_call = c.fail_flush ? 1 : 0;
    };
    rig.attach(*printer);
    ASSERT_TRUE(printer->connect());
    auto r = printer->print_image(pattern(576, 100), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), c.chain);
    EXPECT_EQ(printer->status(), PrinterStatus::printing());
  }
}

// Asked to stop, the driver finishes the copy in hand and gives the rest of
// the job up, counting the copies cut; a copy the line did not take once the
// stop had come is not among them. Without a stop the same failure is a
// plain one (above).
TEST(SerialPrinter, AStopEndsTheJobAfterTheCopyInHandCountingTheCopiesCut) {
  struct Case {
    const char* what;
    std::string stop_at;  // the event that sets the stop flag
    int fail_write_call;
    uint32_t cut;
    std::vector<std::string> chain;
  };
  // Writes: ESC @, GS W, GS L, then each copy's picture and its cut.
  const Case cases[] = {
      {"in the first cut's wait", "sleep 200", 0, 1, {std::string(kStoppedText), "1매 인쇄됨"}},
      {"while the second picture is sent", "write 10", 0, 2, {std::string(kStoppedText), "2매 인쇄됨"}},
      {"and the second cut's write given up",
       "write 10",
       7,
       1,
       {std::string(kStoppedText), "1매 인쇄됨", "COM 포트 전송 실패 (offset 0)", "write timed out"}},
  };
  const std::string cut = str({0x1D, 0x56, 0x41, 0x01});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto printer = make(PrinterModel::GenericEscPos, 8);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    printer->set_stop_flag(stop);
    FakePortRig rig;
    // The second time for a picture's write, the first for the wait.
    int seen = 0;
    rig.events.on_event = [&](const std::string& e) {
      if (e == c.stop_at && ++seen == (e == "sleep 200" ? 1 : 2)) stop->store(true);
    };
    rig.setup = [&](RecordingPort& p) { p.fail_write_call = c.fail_write_call; };
    rig.attach(*printer);
    ASSERT_TRUE(printer->connect());
    auto r = printer->print_image(pattern(8, 2), 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), c.chain);
    EXPECT_EQ(r.error().copies_printed_before_stop(), c.cut);
    size_t cuts = 0;
    for (size_t at = rig.events.sent.find(cut); at != std::string::npos; at = rig.events.sent.find(cut, at + 1)) ++cuts;
    EXPECT_EQ(cuts, c.cut);
  }
  // Any other failure counts nothing, whatever its words.
  EXPECT_EQ(PrintError(Error("write timed out").add_context("COM 포트 전송 실패 (offset 0)")).copies_printed_before_stop(),
            std::nullopt);
  EXPECT_EQ(PrintError(Error("2매 인쇄됨").add_context(std::string(kStoppedText))).copies_printed_before_stop(),
            std::nullopt);
}

size_t cuts_in(const std::string& wire) {
  const std::string cut = str({0x1D, 0x56, 0x41, 0x01});
  size_t n = 0;
  for (size_t at = wire.find(cut); at != std::string::npos; at = wire.find(cut, at + 1)) ++n;
  return n;
}

// Without a stop a failure stays a failure, and tells the copies whose cut
// the line surely took (its flush returned), which the printer has whole. A
// cut still queued when its flush gave up may never go out: that copy is not
// among them, and what was queued is dropped so that it cannot go out later.
TEST(SerialPrinter, AFailureTellsTheCopiesWhoseCutTheLineTook) {
  struct Case {
    const char* what;
    int fail_write_call, fail_flush_call;
    uint32_t handed;
    std::vector<std::string> chain;
  };
  // Writes and flushes: ESC @, GS W, GS L, then each copy's picture and its cut.
  const Case cases[] = {
      {"the third picture's write given up after part of it", 8, 0, 2,
       {"COM 포트 전송 실패 (offset 0)", "write timed out"}},
      {"the second cut still queued when its flush gave up", 0, 7, 1, {"COM 포트 flush 실패", "flush refused"}},
      {"the header's write given up", 2, 0, 0, {"COM 포트 전송 실패 (offset 0)", "write timed out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto printer = make(PrinterModel::GenericEscPos, 8);
    FakePortRig rig;
    rig.setup = [&](RecordingPort& p) {
      p.fail_write_call = c.fail_write_call;
      p.taken_before_failing = 3;
      p.fail_flush_call = c.fail_flush_call;
      p.left_queued = 4;
    };
    rig.attach(*printer);
    ASSERT_TRUE(printer->connect());
    auto r = printer->print_image(pattern(8, 2), 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), c.chain);
    EXPECT_EQ(r.error().copies_handed_over(), c.handed);
    EXPECT_EQ(r.error().copies_printed_before_stop(), std::nullopt);
    EXPECT_EQ(cuts_in(rig.events.sent), c.handed);
    EXPECT_EQ(rig.events.log.back(), "discard");
    EXPECT_EQ(printer->status(), PrinterStatus::printing());
  }
}

// The printer reads a command by its declared size, whoever sends the rest.
// A command the line took only in part is completed blank (with an LF for a
// bit-image band), then cut, by whoever prints next on that port (here
// another profile's driver) before its own first byte; a completing send cut
// short in turn leaves owed what the line did not surely take of it.
TEST(SerialPrinter, ACommandCutShortIsCompletedBlankBeforeAnythingElseGoesToThatPort) {
  struct Case {
    const char* what;
    PrinterModel model;
    uint32_t rows;        // of the pattern, 576 dots wide
    int fail_write_call;  // of the print cut short, taking 1000 bytes
    bool keeps_what_it_took;
    int completion_fails_at;  // the next print's write that fails, taking 10 bytes (0: none)
    std::string owed;         // what the print after that sends before its ESC @
  };
  const std::string cut = str({0x1D, 0x56, 0x41, 0x01});
  // Raster 8 + 72 x rows bytes, sent in pieces of 4096: write 5 is the second.
  // Bit image 3 + 3 bands of 1733 bytes and their LF + 2: the second piece
  // starts in the third band, which ends at byte 5204.
  const Case cases[] = {
      {"raster, on a line that drops what is queued", PrinterModel::GenericEscPos, 100, 5, false, 0,
       std::string(7208 - 4096, '\0') + cut},
      {"raster, on a line that sends what it took", PrinterModel::GenericEscPos, 100, 5, true, 0,
       std::string(7208 - 4096, '\0') + cut},
      {"bit image", PrinterModel::BixolonSrp350III, 72, 5, true, 0, std::string(5204 - 4096, '\0') + "\n" + cut},
      // The first piece: all but its first byte owed, 14,407; then all but
      // the completion's first piece.
      {"raster, the completing send given up once", PrinterModel::GenericEscPos, 200, 4, true, 2,
       std::string(8 + 72 * 200 - 1 - 4096, '\0') + cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePortRig rig;
    rig.setup = [&](RecordingPort& p) {
      p.keeps_what_it_took = c.keeps_what_it_took;
      if (rig.opens == 1) p.fail_write_call = c.fail_write_call, p.taken_before_failing = 1000;
      if (rig.opens == 2) p.fail_write_call = c.completion_fails_at, p.taken_before_failing = 10;
    };
    auto cut_short = make(c.model, 576);
    rig.attach(*cut_short);
    ASSERT_TRUE(cut_short->connect());
    ASSERT_FALSE(cut_short->print_image(pattern(576, c.rows), 1));
    if (c.completion_fails_at) {
      auto failing = make(c.model, 576);
      rig.attach(*failing);
      ASSERT_TRUE(failing->connect());
      auto r = failing->print_image(pattern(576, c.rows), 1);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().chain().front(), "이전 인쇄의 끊긴 명령 마무리 실패");
      EXPECT_EQ(r.error().copies_handed_over(), 0u);
    }
    auto next = make(c.model, 576);
    rig.attach(*next);
    ASSERT_TRUE(next->connect());
    const size_t from = rig.events.sent.size();
    ASSERT_TRUE(next->print_image(pattern(576, c.rows), 1));
    // Compared without printing some 14 KB of a mismatch.
    EXPECT_TRUE(rig.events.sent.substr(from, c.owed.size() + 2) == c.owed + "\x1b@")
        << "expected " << c.owed.size() << " owed bytes, then ESC @";

    // Read as the printer reads it: the picture cut short completed blank,
    // the next one whole.
    const test::WireRead read = test::read_wire(rig.events.sent);
    EXPECT_FALSE(read.lost_at);
    EXPECT_EQ(read.completed_blank, 1);
    EXPECT_EQ(read.copies, (std::map<uint32_t, int>{{c.rows, 1}}));
    // Once completed, nothing more is owed.
    auto after = make(c.model, 576);
    rig.attach(*after);
    ASSERT_TRUE(after->connect());
    const size_t last = rig.events.sent.size();
    ASSERT_TRUE(after->print_image(pattern(576, c.rows), 1));
    EXPECT_TRUE(rig.events.sent.substr(last).starts_with("\x1b@"));
  }
}

// What a port is owed that cannot be read is not "nothing owed": the print
// fails before its first byte.
TEST(SerialPrinter, ARecordOfWhatThePortIsOwedThatCannotBeReadStopsThePrint) {
  auto printer = make(PrinterModel::GenericEscPos, 8);
  FakePortRig rig;
  rig.attach(*printer);
  const std::filesystem::path record = data_dir() / "serial_owed" / "COM3.json";
  std::filesystem::create_directories(record);
  ASSERT_TRUE(printer->connect());
  auto r = printer->print_image(pattern(8, 2), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), fmt::format("끊긴 명령 기록 읽기 실패: {}", record.string()));
  EXPECT_EQ(rig.opens, 1);
  EXPECT_TRUE(rig.events.sent.empty());
}

// A record the driver could never have written (a count past the longest
// command it sends, bytes owed without their cut), whether a tool or a torn
// disk made it, is refused like an unreadable one: nothing goes to the
// printer, and the failure says why beside the record's line.
TEST(SerialPrinter, ARecordTheDriverCouldNotHaveWrittenSendsNothing) {
  struct Case {
    std::string record;
    std::string why;
  };
  const Case cases[] = {
      {R"({"blank_bytes":1000000000000,"line_feed":false})",
       "빈 바이트 1000000000000 가 드라이버가 보내는 가장 긴 명령 536862728 바이트를 넘음"},
      {R"({"blank_bytes":9223372036854775808,"line_feed":false})",
       "빈 바이트 9223372036854775808 가 드라이버가 보내는 가장 긴 명령 536862728 바이트를 넘음"},
      // An LF is owed only after a band, which is no longer than 196,610 bytes.
      {R"({"blank_bytes":196611,"line_feed":true})",
       "빈 바이트 196611 가 드라이버가 보내는 가장 긴 명령 196610 바이트를 넘음"},
      {R"({"blank_bytes":5,"line_feed":false,"cut":false})", "빈 바이트나 LF 를 빚지고 절단은 빚지지 않음"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    FakePortRig rig;
    // A line that stops taking bytes after a few pieces, so that a driver
    // that believed the record ends all the same.
    rig.setup = [](RecordingPort& p) { p.fail_write_call = 4; };
    const std::filesystem::path record = data_dir() / "serial_owed" / "COM3.json";
    std::filesystem::create_directories(record.parent_path());
    test::write_file(record, c.record);
    auto printer = make(PrinterModel::GenericEscPos, 8);
    rig.attach(*printer);
    ASSERT_TRUE(printer->connect());
    auto r = printer->print_image(pattern(8, 2), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), fmt::format("끊긴 명령 기록 읽기 실패: {}", record.string()));
    EXPECT_EQ(r.error().cause().full(), c.why);
    EXPECT_EQ(r.error().copies_handed_over(), 0u);
    EXPECT_TRUE(rig.events.sent.empty()) << rig.events.sent.size() << " bytes sent";
    EXPECT_EQ(test::read_file(record), c.record);
  }
}

// A stop ends the completion of what a port is owed between two of its
// pieces, as it ends a job between two copies; the record keeps the rest.
TEST(SerialPrinter, AStopEndsACompletionAndTheRecordKeepsTheRest) {
  FakePortRig rig;
  const std::filesystem::path record = data_dir() / "serial_owed" / "COM3.json";
  std::filesystem::create_directories(record.parent_path());
  test::write_file(record, R"({"blank_bytes":100000,"line_feed":true})");
  auto printer = make(PrinterModel::BixolonSrp350III, 8);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  printer->set_stop_flag(stop);
  int writes = 0;
  rig.events.on_event = [&](const std::string& e) {
    if (e.starts_with("write") && ++writes == 3) stop->store(true);
  };
  rig.attach(*printer);
  ASSERT_TRUE(printer->connect());
  auto r = printer->print_image(pattern(8, 2), 1);
  ASSERT_FALSE(r);
  const uint64_t rest = 100000 - 3 * 4096;
  EXPECT_EQ(r.error().copies_printed_before_stop(), 0u);
  EXPECT_EQ(r.error().cause().full(), fmt::format("끊긴 명령 마무리 중 중지: 빈 바이트 {} 남음", rest));
  // Three pieces of blank bytes, and no LF or cut after them.
  EXPECT_EQ(rig.events.sent.size(), 3 * 4096u);
  EXPECT_EQ(rig.events.sent.find_first_not_of('\0'), std::string::npos);
  EXPECT_TRUE(test::read_file(record).starts_with(
      fmt::format(R"({{"blank_bytes":{},"line_feed":true,"cut":true}})", rest)))
      << test::read_file(record);
}

// What a port is owed is kept by the process while the record cannot be
// written (a data folder remounted read-only): a picture cut short is
// completed before the next print all the same, and a record completed is
// not completed again before every later print.
TEST(SerialPrinter, WhatAPortIsOwedIsKeptInTheProcessWhileItsRecordCannotBeWritten) {
  if (std::string why = test::why_not_own_pids(); !why.empty()) {
    GTEST_SKIP() << "makes a folder read-only, which only a mount namespace of the test's own allows: " << why;
  }
  FakePortRig rig;
  const std::filesystem::path record = data_dir() / "serial_owed" / "COM3.json";
  std::filesystem::create_directories(record.parent_path());
  const std::string left = R"({"blank_bytes":100,"line_feed":false})";
  test::write_file(record, left);
  test::ReadOnlyBind read_only(record.parent_path());
  if (read_only.error() != 0) GTEST_SKIP() << "cannot bind a folder read-only here: " << std::strerror(read_only.error());
  // The second print is cut short after 1,000 bytes of its picture's second piece.
  rig.setup = [&](RecordingPort& p) {
    if (rig.opens == 2) p.fail_write_call = 5, p.taken_before_failing = 1000;
  };
  const std::string cut = str({0x1D, 0x56, 0x41, 0x01});
  const std::string owed_by_the_second = std::string(7208 - 4096, '\0') + cut;
  const std::string starts[] = {std::string(100, '\0') + cut, "", owed_by_the_second, ""};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i + 1);
    // A driver of its own each time, as after a change of profile.
    auto printer = make(PrinterModel::GenericEscPos, 576);
    rig.attach(*printer);
    ASSERT_TRUE(printer->connect());
    const size_t from = rig.events.sent.size();
    EXPECT_EQ(printer->print_image(pattern(576, 100), 1).has_value(), i != 1);
    EXPECT_TRUE(rig.events.sent.substr(from, starts[i].size() + 2) == starts[i] + "\x1b@")
        << "expected " << starts[i].size() << " owed bytes, then ESC @";
  }
  const test::WireRead read = test::read_wire(rig.events.sent);
  EXPECT_EQ(read.copies, (std::map<uint32_t, int>{{100, 3}}));
  EXPECT_EQ(read.completed_blank, 1);
  EXPECT_EQ(read.garbled, 0);
  EXPECT_EQ(test::read_file(record), left);
}

// Two entries of the serial folder for one device (two profiles, a second
// name for one adapter) are one printer with one record: a picture cut
// short under one name is completed before a print under the other.
TEST(SerialPrinter, EveryNameOfOnePrinterSharesWhatItIsOwed) {
  TempDir dir("lv-serial");
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << pty.error();
  ASSERT_TRUE(pty.link_as(dir.path(), "COM3"));
  ASSERT_TRUE(pty.link_as(dir.path(), "COM8"));
  ScopedEnv env("LUMIVISTA_SERIAL_DIR", dir.path().c_str());
  TempDir data("lv-serial-data");
  ScopedEnv program_data("ProgramData", data.path().c_str());
  Events events;
  int opens = 0;
  auto attach = [&](SerialPrinter& printer) {
    printer.use_sleeper(events);
    printer.use_port_opener([&](std::string_view name, const SerialSettings& s) -> Result<std::unique_ptr<SerialPort>> {
      auto real = open_serial_port(name, s);
      if (!real) return fail(real.error());
      auto port = std::make_unique<RecordingPort>(events, std::move(*real));
      // The first print's picture is cut short in its second piece.
      if (++opens == 1) port->fail_write_call = 5, port->taken_before_failing = 1000;
      port->keeps_what_it_took = true;
      return std::unique_ptr<SerialPort>(std::move(port));
    });
  };
  auto under_com3 = make(PrinterModel::GenericEscPos, 576, "COM3");
  attach(*under_com3);
  ASSERT_TRUE(under_com3->connect());
  ASSERT_FALSE(under_com3->print_image(pattern(576, 100), 1));

  auto under_com8 = make(PrinterModel::GenericEscPos, 576, "COM8");
  attach(*under_com8);
  ASSERT_TRUE(under_com8->connect());
  const size_t from = events.sent.size();
  ASSERT_TRUE(under_com8->print_image(pattern(576, 100), 1));
  const std::string owed = std::string(7208 - 4096, '\0') + str({0x1D, 0x56, 0x41, 0x01});
  EXPECT_TRUE(events.sent.substr(from, owed.size() + 2) == owed + "\x1b@")
      << "expected " << owed.size() << " owed bytes, then ESC @";
}

// A BMP header that claims 20000 x 20000 pixels and carries none.
std::string huge_bmp_header() {
  std::string h(54, '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  h[0] = 'B', h[1] = 'M';
  put32(2, 54);
  put32(10, 54);
  put32(14, 40);
  put32(18, 20000);
  put32(22, 20000);
  h[26] = 1;
  h[28] = 24;
  return h;
}

TEST(SerialPrinter, BadInputIsRefusedBeforeThePortOpens) {
  struct Case {
    const char* what;
    bool connect;
    uint32_t width;
    std::string bytes;
    std::string first_line;
    PrinterStatus status_after;
    // A picture this printer can never print: the refusal under the mark.
    std::string refusal = {};
    PrinterModel model = PrinterModel::BixolonSppR200;
  };
  const std::string not_here(kNotPrintableHereText);
  const Case cases[] = {
      {"undecodable while disconnected", false, 576, "not an image", "이미지 디코딩 실패",
       PrinterStatus::disconnected()},
      {"oversized", true, 576, huge_bmp_header(), "이미지 디코딩 실패", PrinterStatus::ready()},
      {"not connected", false, 576, png(pattern(8, 8)), "프린터가 연결되지 않음", PrinterStatus::disconnected()},
      {"zero print width", true, 0, png(pattern(8, 8)), "인쇄 폭이 0 이라 인쇄할 수 없음", PrinterStatus::ready()},
      {"too tall for the raster header", true, 576, png(pattern(1, 200)), not_here, PrinterStatus::ready(),
       "래스터 이미지 높이 115200px 이 ESC/POS 헤더 한도 65535 를 넘음"},
      {"no rows at this width", true, 576, png(pattern(1000, 1)), not_here, PrinterStatus::ready(),
       "이미지 처리 실패: 1000x1 를 폭 576px 로 줄이면 높이가 0"},
      // Bit-image bands hold any height, up to the pipeline's pixel cap.
      {"past the pixel cap in bands", true, 576, png(pattern(1, 302)), not_here, PrinterStatus::ready(),
       "이미지 처리 실패: 결과 크기 576x173952 가 한도 100000000 픽셀을 넘음", PrinterModel::BixolonSrp350III},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto printer = make(c.model, c.width);
    FakePortRig rig;
    rig.attach(*printer);
    if (c.connect) {
      ASSERT_TRUE(printer->connect());
    }
    auto r = printer->print(bytes_of(c.bytes), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.first_line);
    PictureFault fault = PictureFault::None;
    if (!c.refusal.empty()) fault = PictureFault::NotPrintableHere;
    if (c.first_line == kImageDecodeFailedText) fault = PictureFault::Undecodable;
    EXPECT_EQ(r.error().fault(), fault);
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.error().chain(), (std::vector<std::string>{not_here, c.refusal}));
    }
    EXPECT_EQ(rig.opens, 0);
    EXPECT_EQ(printer->status(), c.status_after);
  }
}

TEST(EscPosEncoding, RowsArePaddedAndHeadersBounded) {
  // 570 dots: 72 bytes per row, the last 6 bits of each row 0.
  auto raster = escpos_raster(image::Image::filled(570, 2, 1, 0));
  ASSERT_TRUE(raster);
  ASSERT_EQ(raster->bytes.size(), 8u + 72 * 2);
  EXPECT_EQ(raster->bytes[4], 72);
  EXPECT_EQ(raster->bytes[8 + 70], 0xFF);
  EXPECT_EQ(raster->bytes[8 + 71], 0xC0);

  // Grey values split at 128.
  auto greys = image::Image::filled(8, 1, 1, 0);
  for (uint8_t x = 0; x < 8; ++x) greys.data[x] = static_cast<uint8_t>(x < 4 ? 127 : 128);
  EXPECT_EQ(escpos_raster(greys)->bytes.back(), 0xF0);

  auto tall = image::Image::filled(1, 65536, 1, 255);
  auto refused = escpos_raster(tall);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "래스터 이미지 높이 65536px 이 ESC/POS 헤더 한도 65535 를 넘음");
  // Bands carry no height field: the bit image takes it.
  EXPECT_TRUE(escpos_bit_image(tall));
}

}  // namespace
}  // namespace lumivista
