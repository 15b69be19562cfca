/*
 * Carries two PowerShell print scripts as text, puts them on disk and builds the command lines
 * that run them on an image file. The script writers share one pattern: a mutex-guarded slot per
 * script remembers the path, so later calls can skip the disk. Job images go to the same per-user
 * folder, and both kinds of write pass ensure_print_temp_dir first. The command builders only
 * assemble arguments and do not look for the script or image, so both files must be written before
 * the command is started.
 */
#include "printer/scripts.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"

namespace lumivista {

namespace fs = std::filesystem;

namespace {

// Written with LF here; the ZD230 file gets CR LF line ends.
constexpr std::string_view kZd230ScriptLf = R"PS1(# LumiVista ZD230 라벨 인쇄 스크립트
# 이미지를 라벨에 맞춰 가운데에 그리고 매수는 Copies 로 정한다.
param(
    [Parameter(Mandatory = $true)][string]$ImagePath,
    [Parameter(Mandatory = $true)][string]$PrinterName,
    [Parameter(Mandatory = $true)][int]$WidthMm,
    [Parameter(Mandatory = $true)][int]$HeightMm,
    [int]$Copies = 1
)
$ErrorActionPreference = 'Stop'
Add-Type -AssemblyName System.Drawing

$img = [System.Drawing.Image]::FromFile($ImagePath)
try {
    $doc = New-Object System.Drawing.Printing.PrintDocument
    $doc.DocumentName = "LumiVista ZD230 ${WidthMm}x${HeightMm}"
    $doc.PrinterSettings.PrinterName = $PrinterName
    if (-not $doc.PrinterSettings.IsValid) { throw "Printer not valid: $PrinterName" }

    # mm 를 1/100 인치로 바꾼다.
    $w = [int]($WidthMm * 100 / 25.4)
    $h = [int]($HeightMm * 100 / 25.4)
    $doc.DefaultPageSettings.PaperSize = New-Object System.Drawing.Printing.PaperSize("Custom_${WidthMm}x${HeightMm}", $w, $h)
    $doc.PrinterSettings.Copies = [int16]$Copies

    $doc.add_PrintPage({
        param($s, $e)
        $b = $e.PageBounds
        $scale = [Math]::Min($b.Width / $img.Width, $b.Height / $img.Height)
        $dw = [int]($img.Width * $scale)
        $dh = [int]($img.Height * $scale)
        $x = [int](($b.Width - $dw) / 2)
        $y = [int](($b.Height - $dh) / 2)
        $e.Graphics.InterpolationMode = [System.Drawing.Drawing2D.InterpolationMode]::HighQualityBicubic
        $e.Graphics.DrawImage($img, $x, $y, $dw, $dh)
        $e.HasMorePages = $false
    })

    $sw = [System.Diagnostics.Stopwatch]::StartNew()
    $doc.Print()
    Write-Output ("PRINT_OK elapsed_ms={0:N0} printer={1}" -f $sw.Elapsed.TotalMilliseconds, $PrinterName)
    $doc.Dispose()
} finally {
    $img.Dispose()
}
)PS1";

// Sets no paper size and fits the image to the printable area the driver reports, where the ZD230
// script sets a custom size and fits to the page bounds. The smaller of the two ratios keeps the
// whole image visible: 2000x1000 in a 400x400 area scales by 0.2 to 400x200 and is drawn at y =
// 100.
constexpr std::string_view kWinSystemScript = R"PS1(# LumiVista 윈도우 프린터 인쇄 스크립트
# 이미지를 인쇄 가능 영역에 맞춰 가운데에 그린다.
param(
    [Parameter(Mandatory = $true)][string]$ImagePath,
    [Parameter(Mandatory = $true)][string]$PrinterName,
    [int]$Copies = 1
)
# 한글 프린터 이름이 그대로 나오도록 출력을 UTF-8 로.
[Console]::OutputEncoding = [System.Text.Encoding]::UTF8
$ErrorActionPreference = 'Stop'
Add-Type -AssemblyName System.Drawing

$img = [System.Drawing.Image]::FromFile($ImagePath)
try {
    $doc = New-Object System.Drawing.Printing.PrintDocument
    $doc.DocumentName = "LumiVista"
    $doc.PrinterSettings.PrinterName = $PrinterName
    if (-not $doc.PrinterSettings.IsValid) { throw "Printer not found or not valid: $PrinterName" }
    $doc.PrinterSettings.Copies = [int16]$Copies

    $doc.add_PrintPage({
        param($s, $e)
        # 용지 여백에 잘리지 않도록 인쇄 가능 영역에 맞춘다.
        $b = $e.Graphics.VisibleClipBounds
        $scale = [Math]::Min($b.Width / $img.Width, $b.Height / $img.Height)
        $dw = [int]($img.Width * $scale)
        $dh = [int]($img.Height * $scale)
        $x = [int](($b.Width - $dw) / 2)
        $y = [int](($b.Height - $dh) / 2)
        $e.Graphics.InterpolationMode = [System.Drawing.Drawing2D.InterpolationMode]::HighQualityBicubic
        $e.Graphics.DrawImage($img, $x, $y, $dw, $dh)
        $e.HasMorePages = $false
    })

    $sw = [System.Diagnostics.Stopwatch]::StartNew()
    $doc.Print()
    Write-Output ("PRINT_OK elapsed_ms={0:N0} printer={1}" -f $sw.Elapsed.TotalMilliseconds, $PrinterName)
    $doc.Dispose()
} finally {
    $img.Dispose()
}
)PS1";

constexpr std::string_view kGdiTarget = "lumivista::printer::win_gdi";
constexpr std::string_view kSystemTarget = "lumivista::printer::win_system";

// The mutex guards both fields and is held during the file write too, so concurrent first callers
// wait for one write instead of racing. What sets `filled` differs between the two writers.
struct ScriptSlot {
  std::mutex mutex;
  bool filled = false;
  fs::path path;
};

ScriptSlot& zd230_slot() {
  static ScriptSlot slot;
  return slot;
}
ScriptSlot& win_system_slot() {
  static ScriptSlot slot;
  return slot;
}

// The folder is checked before each write, so a script never lands in a folder that others can
// enter.
Status write_script(const fs::path& path, std::string_view text) {
  if (auto dir = ensure_print_temp_dir(); !dir) return fail(dir.error());
  // Replaced by rename, so a script another program is running stays whole.
  return atomic_file::write(path, text);
}

// The last value handed out by temp_image_path, shared by all threads of the process.
std::atomic<unsigned long long> last_image_ns{0};

}  // namespace

std::string_view zd230_print_script_text() {
  // Built once, on the first call; being static, it keeps the returned view valid after the
  // function ends.
  static const std::string crlf = [] {
    std::string out;
    out.reserve(kZd230ScriptLf.size() + 64);
    for (char c : kZd230ScriptLf) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  }();
  return crlf;
}

std::string_view win_system_print_script_text() { return kWinSystemScript; }

fs::path print_temp_dir_path() {
  return platform::temp_dir() / fmt::format("lumivista-{}", platform::current_user_id());
}

Result<fs::path> ensure_print_temp_dir() {
  fs::path dir = print_temp_dir_path();
  // An existing entry is not a failure yet: it may be the folder of an earlier run, and the checks
  // below decide whether it can be used.
  if (auto made = platform::create_folder(dir, 0700); !made && made.error().sys_errno() != EEXIST) {
    return fail(made.error());
  }
  auto facts = platform::entry_facts(dir);
  if (!facts) return fail(facts.error());
  // The mask 077 picks the group and other bits: mode 0700 gives 0 and passes, while 0750 leaves
  // 050 and is refused.
  if (facts->type != platform::EntryType::Folder || facts->owner != platform::current_user_id() ||
      (facts->permissions & 077) != 0) {
    return fail("{} is not a private folder of this user", dir.string());
  }
  return dir;
}

fs::path write_zd230_print_script() {
  auto& slot = zd230_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.filled) return slot.path;
  fs::path path = print_temp_dir_path() / kZd230ScriptFileName;
  if (auto st = write_script(path, zd230_print_script_text()); !st) {
    log::warn(kGdiTarget, "[WinGdi] 스크립트 풀기 실패 {}: {} — 인쇄 시 매 호출마다 재시도", path.string(),
              st.error().full());
  } else {
    // Set only after a successful write, so a failure leaves the slot empty and the next call
    // tries again.
    slot.filled = true;
    slot.path = path;
  }
  return path;
}

// Asking for the path may itself write the file, since it goes through the same slot.
fs::path zd230_print_script_path() { return write_zd230_print_script(); }

fs::path write_win_system_print_script() {
  auto& slot = win_system_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.filled) return slot.path;
  slot.path = print_temp_dir_path() / kWinSystemScriptFileName;
  // Marked before the write is tried, unlike the ZD230 slot, so a failed write is not repeated and
  // later calls return the same path.
  slot.filled = true;
  if (auto st = write_script(slot.path, win_system_print_script_text()); !st) {
    log::warn(kSystemTarget, "[WinSystem] 스크립트 풀기 실패 {}: {}", slot.path.string(), st.error().full());
  }
  return slot.path;
}

fs::path win_system_print_script_path() { return write_win_system_print_script(); }

platform::Command new_powershell_command() {
  constexpr std::string_view powershell = "powershell.exe";
  if (platform::find_program(powershell)) return platform::Command(std::string(powershell));
  // The environment variable wins over the host beside the executable, and its value is used
  // without checking that such a file exists; an empty value counts as unset.
  if (auto host = platform::env_text(kPrintHostEnv); host && !host->empty()) return platform::Command(*host);
  if (auto dir = platform::executable_dir()) {
    fs::path host = *dir / kPrintHostFileName;
    std::error_code ec;
    if (fs::is_regular_file(host, ec)) return platform::Command(host.string());
  }
  // Neither is there: starting it fails as a missing powershell.exe does.
  return platform::Command(std::string(powershell));
}

namespace {

Result<platform::Command> script_command(const fs::path& script, const fs::path& image, std::string printer_name) {
  // Checked before the command is built, so both script commands refuse such a name in the same
  // way.
  if (!is_safe_printer_name(printer_name)) {
    return fail("프린터 이름을 명령에 넣을 수 없음 (맨 앞의 '-' 또는 제어 문자)");
  }
  platform::Command cmd = new_powershell_command();
  cmd.arg("-NoProfile").arg("-NonInteractive").arg("-ExecutionPolicy").arg("Bypass");
  // PowerShell hands everything after the script path to the script, so its own options must come
  // before -File and the script's parameters after it.
  cmd.arg("-File").arg(script.string());
  cmd.arg("-ImagePath").arg(image.string());
  cmd.arg("-PrinterName").arg(std::move(printer_name));
  return cmd;
}

}  // namespace

Result<platform::Command> zd230_script_command(const fs::path& script, const fs::path& image,
                                               std::string printer_name, uint32_t width_mm, uint32_t height_mm,
                                               uint32_t copies) {
  auto cmd = script_command(script, image, std::move(printer_name));
  if (!cmd) return cmd;
  // Sizes travel as whole millimetres; the script converts them to hundredths of an inch, so 50
  // becomes 50 * 100 / 25.4, rounded to 197.
  cmd->arg("-WidthMm").arg(std::to_string(width_mm));
  cmd->arg("-HeightMm").arg(std::to_string(height_mm));
  cmd->arg("-Copies").arg(std::to_string(copies));
  return cmd;
}

Result<platform::Command> win_system_script_command(const fs::path& script, const fs::path& image,
                                                    std::string printer_name, uint32_t copies) {
  auto cmd = script_command(script, image, std::move(printer_name));
  if (!cmd) return cmd;
  cmd->arg("-Copies").arg(std::to_string(copies));
  return cmd;
}

fs::path temp_image_path(std::string_view prefix) {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned number;
  // it is taken as 0 instead.
  unsigned long long ns = since.count() < 0 ? 0 : static_cast<unsigned long long>(duration_cast<nanoseconds>(since).count());
  // Two jobs of this process in the same nanosecond still get two names.
  unsigned long long prev = last_image_ns.load();
  unsigned long long pick;
  do {
    // Picks strictly increase: with prev 500, a clock reading of 700 gives 700, but 500 or 480
    // gives 501. When another thread gets in first, the failed exchange reloads prev and the pick
    // is made again.
    pick = ns > prev ? ns : prev + 1;
  } while (!last_image_ns.compare_exchange_weak(prev, pick));
  // Only the part below one second enters the name, without leading zeros: a pick of 5'000'000'042
  // ends in "_42.jpg".
  return print_temp_dir_path() /
         fmt::format("{}_{}_{}.jpg", prefix, platform::current_process_id(), pick % 1'000'000'000ULL);
}

Status write_temp_image(const fs::path& path, std::string_view bytes) {
  if (auto dir = ensure_print_temp_dir(); !dir) return fail(dir.error());
  // Mode 0600 keeps the image readable by its owner alone.
  return platform::write_new_file(path, bytes, 0600);
}

bool is_safe_printer_name(std::string_view name) {
  return text::is_valid_utf8(name) && !name.starts_with('-') && !text::has_control_character(name);
}

void reset_print_script_slots_for_tests() {
  // Each lock is released before the next is taken, so the two slots are never held together.
  // Files on disk stay; the next write replaces them.
  for (ScriptSlot* slot : {&zd230_slot(), &win_system_slot()}) {
    std::lock_guard lock(slot->mutex);
    slot->filled = false;
    slot->path.clear();
  }
}

}  // namespace lumivista
