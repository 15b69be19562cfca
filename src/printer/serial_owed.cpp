#include "printer/serial_owed.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/json_record.hpp"
#include "common/log.hpp"
#include "common/safe_path.hpp"
#include "config/data_dir.hpp"
#include "printer/serial.hpp"

namespace lumivista {

namespace fs = std::filesystem;

namespace {

// A record is two small numbers and a flag; anything much larger is not one.
constexpr uint64_t kMaxRecordBytes = 4096;
// Every record is written padded to this size, so that the next one takes the
// same bytes on disk: the longest record text is 66 bytes.
constexpr size_t kRecordBytes = 96;

const json_record::Record<OwedCommand>& owed_record() {
  using json_record::optional;
  using json_record::required;
  // A record of a release that had no "cut" owed a cut with whatever it held.
  static const json_record::Record<OwedCommand> record(json_record::Form("struct OwedCommand"),
                                                       {
                                                           required("blank_bytes", &OwedCommand::blank_bytes),
                                                           required("line_feed", &OwedCommand::line_feed),
                                                           optional("cut", &OwedCommand::cut),
                                                       });
  return record;
}

// Why the driver could not have written `owed`, if it could not.
std::optional<std::string> not_from_the_driver(const OwedCommand& owed) {
  if (!owed.cut && (owed.blank_bytes > 0 || owed.line_feed)) return "빈 바이트나 LF 를 빚지고 절단은 빚지지 않음";
  // Only a bit-image band leaves an LF owed; any other command is no longer
  // than a raster picture.
  const uint64_t longest = owed.line_feed ? kLongestBandCommand : kLongestRasterCommand;
  if (owed.blank_bytes > longest) {
    return fmt::format("빈 바이트 {} 가 드라이버가 보내는 가장 긴 명령 {} 바이트를 넘음", owed.blank_bytes, longest);
  }
  return std::nullopt;
}

// This process's memory of what a printer is owed, by record, while the
// disk does not hold it, and which failures to store it were told.
struct Memory {
  std::optional<OwedCommand> unsaved;
  bool told_unsaved = false;   // what is owed was kept only here
  bool told_no_record = false;  // the printer's first record could not be made
};

std::mutex memory_mutex;
std::map<fs::path, Memory>& memory() {
  static std::map<fs::path, Memory> kept;
  return kept;
}

// The disk holds the printer's record again: a failure told is told ended.
void forget(std::map<fs::path, Memory>::iterator kept) {
  if (kept->second.told_unsaved || kept->second.told_no_record) {
    log::info(SerialPrinter::kLogTarget, "끊긴 명령 기록 디스크에 보관됨: {}", kept->first.string());
  }
  memory().erase(kept);
}

// Stores `owed` as the record of `kept`; forgets it once the disk holds it.
void store(std::map<fs::path, Memory>::iterator kept, const OwedCommand& owed) {
  auto stored = write_owed(kept->first, owed);
  if (stored) return forget(kept);
  Memory& mem = kept->second;
  if (mem.unsaved && !mem.told_unsaved) {
    log::error(SerialPrinter::kLogTarget, "{} (디스크가 받을 때까지 이 프로세스가 기억함)", stored.error().full());
    mem.told_unsaved = true;
  } else if (!mem.unsaved && !mem.told_no_record) {
    log::warn(SerialPrinter::kLogTarget, "{} (다음 인쇄 때 다시 만듦)", stored.error().full());
    mem.told_no_record = true;
  }
}

}  // namespace

OwedCommand owed_within(const BufferShape& shape, size_t size, size_t sure, size_t taken) {
  OwedCommand owed = OwedCommand::nothing();
  taken = std::min(taken, size);
  sure = std::min(sure, taken);
  if (shape.blank) {
    // Blank bytes end a command begun before them: each one the printer did
    // not surely get is still owed.
    owed.blank_bytes = size - sure;
  } else {
    // The printer stopped at some point d from `sure` to `taken`. It is
    // inside a command that began before d and ends after it, and the fewer
    // bytes of it it got, the more it expects; a band's dots wait for its LF.
    const auto& commands = shape.commands;
    const size_t from = sure == 0 ? 0 : sure - 1;
    auto c = std::upper_bound(commands.begin(), commands.end(), from,
                              [](size_t p, const CommandSpan& span) { return p < span.end; });
    for (; c != commands.end() && c->begin < taken; ++c) {
      const size_t first = std::max(sure, c->begin + 1);
      if (first < c->end) owed.blank_bytes = std::max<uint64_t>(owed.blank_bytes, c->end - first);
      if (c->band) owed.line_feed = true;
    }
  }
  owed.cut = owed.blank_bytes > 0 || owed.line_feed;
  return owed;
}

Result<fs::path> owed_record_path(std::string_view device_name) {
  auto path = child_path(data_dir() / "serial_owed", fmt::format("{}.json", device_name));
  if (!path) return fail("장치 이름으로 끊긴 명령 기록 파일을 만들 수 없음: {}", device_name);
  return *path;
}

Result<std::optional<OwedCommand>> read_owed(const fs::path& path) {
  const std::string what = fmt::format("끊긴 명령 기록 읽기 실패: {}", path.string());
  auto text = atomic_file::read(path, kMaxRecordBytes, atomic_file::Links::Refuse);
  if (!text) {
    if (text.error().sys_errno() == ENOENT) return std::optional<OwedCommand>();
    return fail(std::move(text.error().add_context(what)));
  }
  auto record = owed_record().parse(*text);
  if (!record) return fail(std::move(record.error().add_context(what)));
  if (auto why = not_from_the_driver(*record)) return fail(std::move(Error(std::move(*why)).add_context(what)));
  return std::optional(*record);
}

Status write_owed(const fs::path& path, const OwedCommand& owed) {
  const std::string what = fmt::format("끊긴 명령 기록 실패: {}", path.string());
  std::string text = owed_record().text(owed, {.pretty = false});
  text.append(kRecordBytes - 1 - std::min(text.size(), kRecordBytes - 1), ' ');
  text += '\n';
  auto rewritten = atomic_file::rewrite_in_place(path, text, atomic_file::Links::Refuse);
  if (rewritten) return ok();
  if (rewritten.error().sys_errno() != ENOENT) return fail(std::move(rewritten.error().add_context(what)));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error::from_error_code(ec).add_context(what));
  if (auto written = atomic_file::write(path, text); !written) return fail(std::move(written.error().add_context(what)));
  return ok();
}

Result<OwedCommand> owed_now(const fs::path& path) {
  std::lock_guard lock(memory_mutex);
  auto kept = memory().find(path);
  if (kept != memory().end() && kept->second.unsaved) {
    const OwedCommand owed = *kept->second.unsaved;
    store(kept, owed);
    return owed;
  }
  auto read = read_owed(path);
  if (!read) return fail(std::move(read.error()));
  if (*read) {
    if (kept != memory().end()) forget(kept);
    return **read;
  }
  // A record made now, while the disk has room, is what a full disk can
  // later still take.
  store(memory().try_emplace(path).first, OwedCommand::nothing());
  return OwedCommand::nothing();
}

void keep_owed(const fs::path& path, const OwedCommand& owed) {
  std::lock_guard lock(memory_mutex);
  auto kept = memory().try_emplace(path).first;
  kept->second.unsaved = owed;
  store(kept, owed);
}

}  // namespace lumivista
