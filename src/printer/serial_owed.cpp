#include "printer/serial_owed.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/json_record.hpp"
#include "common/safe_path.hpp"
#include "config/data_dir.hpp"

namespace lumivista {

namespace fs = std::filesystem;

namespace {

// A record is two small numbers; anything much larger is not one.
constexpr uint64_t kMaxRecordBytes = 4096;

const json_record::Record<OwedCommand>& owed_record() {
  using json_record::required;
  static const json_record::Record<OwedCommand> record(json_record::Form("struct OwedCommand"),
                                                       {
                                                           required("blank_bytes", &OwedCommand::blank_bytes),
                                                           required("line_feed", &OwedCommand::line_feed),
                                                       });
  return record;
}

// A command of a buffer: [begin, end), and whether it is a bit-image band,
// whose dots wait in the printer's line until the LF after it.
struct Command {
  size_t begin = 0, end = 0;
  bool band = false;
};

// The command of a bit-image buffer that holds byte `p`.
Command bit_image_command(size_t size, size_t band_bytes, size_t p) {
  constexpr size_t kHead = 3, kTail = 2;  // ESC 3 n, ESC 2
  if (p < kHead) return {0, kHead, false};
  const size_t stride = band_bytes + 1;  // the band and its LF
  const size_t bands = size >= kHead + kTail ? (size - kHead - kTail) / stride : 0;
  const size_t q = p - kHead;
  if (q >= bands * stride) return {kHead + bands * stride, size, false};
  const size_t begin = kHead + q / stride * stride;
  if (q % stride < band_bytes) return {begin, begin + band_bytes, true};
  return {begin + band_bytes, begin + stride, false};
}

}  // namespace

OwedCommand owed_within(BufferShape shape, size_t size, size_t sure, size_t taken) {
  OwedCommand owed;
  taken = std::min(taken, size);
  sure = std::min(sure, taken);
  // Blank bytes end a command begun before them: each one the printer did
  // not surely get is still owed.
  if (shape.kind == BufferShape::Kind::Blank) {
    owed.blank_bytes = size - sure;
    return owed;
  }
  const bool bands = shape.kind == BufferShape::Kind::BitImage && shape.band_bytes > 0;
  auto command_at = [&](size_t p) { return bands ? bit_image_command(size, shape.band_bytes, p) : Command{0, size}; };
  // The printer stopped at some point d from `sure` to `taken`. It is inside
  // a command that began before d and ends after it, and the fewer bytes of
  // it it got, the more it expects; a band's dots wait for its LF.
  for (Command c = command_at(sure == 0 ? 0 : sure - 1); c.begin < taken; c = command_at(c.end)) {
    const size_t first = std::max(sure, c.begin + 1);
    if (first < c.end) owed.blank_bytes = std::max<uint64_t>(owed.blank_bytes, c.end - first);
    if (c.band) owed.line_feed = true;
    if (c.end >= size) break;
  }
  return owed;
}

Result<fs::path> owed_record_path(std::string_view port_id) {
  auto path = child_path(data_dir() / "serial_owed", fmt::format("{}.json", port_id));
  if (!path) return fail("포트 이름으로 끊긴 명령 기록 파일을 만들 수 없음: {}", port_id);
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
  return std::optional(*record);
}

Status write_owed(const fs::path& path, const OwedCommand& owed) {
  const std::string what = fmt::format("끊긴 명령 기록 실패: {}", path.string());
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error::from_error_code(ec).add_context(what));
  if (auto written = atomic_file::write(path, owed_record().text(owed, {.pretty = false})); !written) {
    return fail(std::move(written.error().add_context(what)));
  }
  return ok();
}

Status clear_owed(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) {
    return fail(Error::from_error_code(ec).add_context(fmt::format("끊긴 명령 기록 지우기 실패: {}", path.string())));
  }
  return ok();
}

}  // namespace lumivista
