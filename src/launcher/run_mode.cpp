#include "launcher/run_mode.hpp"

#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"
#include "launcher/paths.hpp"
#include "launcher/winlogon_values.hpp"
#include "platform/files.hpp"
#include "platform/keyboard.hpp"
#include "platform/process.hpp"
#include "platform/program_lock.hpp"

namespace lumivista::launcher {

namespace fs = std::filesystem;

namespace {

// Whether a Shift key is held now. The display connection is opened at the
// first query and kept; without a display the answer is false, and the next
// query tries again.
bool shift_key_down() {
  static std::unique_ptr<platform::KeyGrab> keys;
  if (!keys) {
    auto opened = platform::KeyGrab::install({});
    if (!opened) return false;
    keys = std::move(*opened);
  }
  return keys->any_held({platform::Key::LeftShift, platform::Key::RightShift});
}

class RunMode {
 public:
  explicit RunMode(const RunModeOptions& o)
      : o_(o),
        log_path_(o.launcher_dir / kLogFileName),
        echo_(o.echo ? *o.echo : std::cerr),
        shift_down_(o.shift_down ? o.shift_down : shift_key_down) {}

  [[noreturn]] void run() {
    log("launcher 시작");
    if (shift_held()) recover();
    run_updater();
    fs::path display = o_.display_path ? fs::path(*o_.display_path) : o_.launcher_dir / kDisplayFileName;
    if (!exists(display)) {
      log("ERROR: display 바이너리 없음: " + display.string());
      log("explorer.exe 폴백 실행");
      start_explorer();
      // The display may still be installed later: looked for at every idle step.
      do {
        o_.sleeper->sleep_for(o_.timings.idle_step);
      } while (!exists(display));
    }
    watchdog(display);
  }

 private:
  void log(std::string_view message) { log_line(log_path_, message, *o_.clock, echo_); }

  static bool exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  }

  bool shift_held() {
    log("Shift 키 감지 대기 (3초)...");
    for (int i = 0; i < o_.timings.shift_checks; ++i) {
      if (shift_down_()) return true;
      o_.sleeper->sleep_for(o_.timings.shift_pause);
    }
    return false;
  }

  [[noreturn]] void recover() {
    log("Shift 키 감지 — explorer.exe 복구 모드");
    auto key = open_winlogon_key(o_.winlogon_store);
    Status st = key ? set_reg_sz(*key, "Shell", "explorer.exe") : Status(std::unexpected(key.error()));
    if (st) {
      log("레지스트리 Shell → explorer.exe 복원 완료");
    } else {
      log("레지스트리 복원 실패: " + st.error().to_string());
    }
    start_explorer();
    idle_for_ever();
  }

  [[noreturn]] void idle_for_ever() {
    for (;;) o_.sleeper->sleep_for(o_.timings.idle_step);
  }

  // Looked for in the launcher's folder, then on PATH; not waited for, and a
  // failed start is passed over.
  void start_explorer() {
    fs::path beside = o_.launcher_dir / kExplorerFileName;
    fs::path program = beside;
    if (!platform::may_execute(beside)) {
      auto found = platform::find_program(kExplorerFileName);
      if (!found) return;
      program = *found;
    }
    (void)platform::Child::start(program, {});
  }

  // lumivista-updater.exe, else the copy a cut run may have left under its
  // backup or staged name; none when there is no updater file at all.
  std::optional<fs::path> updater_file() const {
    fs::path updater = o_.launcher_dir / kUpdaterFileName;
    if (exists(updater)) return updater;
    for (std::string_view suffix : {".old", ".new"}) {
      fs::path other = o_.launcher_dir / (std::string(kUpdaterFileName) + std::string(suffix));
      if (exists(other)) return other;
    }
    return std::nullopt;
  }

  void run_updater() {
    auto updater = updater_file();
    if (!updater) return;
    if (updater->filename() != kUpdaterFileName) {
      log(fmt::format("업데이트 프로그램 없음 — {} 실행", updater->filename().string()));
    }
    log("업데이트 확인 중...");
    auto child = platform::Child::start(*updater, {});
    if (!child) {
      log("업데이트 실행 실패(무시): " + os_error_text(child.error()));
      return;
    }
    auto ended = (*child)->wait_for(o_.timings.updater_deadline);
    if (!ended) {
      log("업데이트 실행 실패(무시): " + os_error_text(ended.error()));
      return;
    }
    if (!*ended) {
      (*child)->terminate();
      // A killed process ends at once, unless the system holds it in a call
      // that cannot be interrupted: that wait is bounded too.
      (void)(*child)->wait_for(o_.timings.updater_deadline);
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(o_.timings.updater_deadline).count();
      log(fmt::format("업데이트 시간 초과({}초) — 업데이터 종료", seconds));
      return;
    }
    if ((*child)->exit_status()->code == 10) {
      log("업데이트 적용됨 — 새 버전으로 기동");
    } else {
      log("업데이트 확인 완료(변경 없음)");
    }
  }

  [[noreturn]] void watchdog(const fs::path& display) {
    std::vector<std::string> args;
    if (o_.no_backend) args.emplace_back("--no-backend");
    log(fmt::format("watchdog 시작: {} {}", display.string(), text::quoted_list(args)));
    fs::path marker = o_.launcher_dir / kPauseMarkerName;
    bool was_paused = false;
    for (;;) {
      bool paused = pause_marker_exists(marker);
      bool said_paused = was_paused;
      if (!paused) {
        if (was_paused) {
          log("일시정지 해제 — display 재시작");
          said_paused = false;
        }
        switch (run_display(display, args, marker)) {
          case Pass::Ran:
            log("5초 후 재시작...");
            o_.sleeper->sleep_for(o_.timings.restart_delay);
            break;
          case Pass::Refused:
            o_.sleeper->sleep_for(o_.timings.lock_path_recheck);
            break;
          case Pass::Paused:
            paused = true;
            break;
        }
      }
      if (paused) {
        if (!said_paused) log("일시정지 상태 — display 시작 건너뜀");
        o_.sleeper->sleep_for(o_.timings.pause_recheck);
      }
      was_paused = paused;
    }
  }

  // A pass that ran (or tried to run) a display program, found the marker
  // under the start lock, or found the display's lock path unable to serve.
  enum class Pass { Ran, Paused, Refused };

  // Under the display's start lock: a display program started by someone
  // else (the restart helper, say) is waited for, not joined by a second,
  // and the marker is looked at again, so a pause made while another
  // starter held the lock is obeyed.
  Pass run_display(const fs::path& display, const std::vector<std::string>& args, const fs::path& marker) {
    const std::string image = display.filename().string();
    std::unique_ptr<platform::Child> child;
    {
      std::optional<platform::ProgramStart> start = platform::ProgramStart::take(image);
      if (pause_marker_exists(marker)) return Pass::Paused;
      if (auto ready = platform::ready_program_lock_path(image); !ready) {
        // Said once while it lasts; the display program would not run.
        if (ready.error().full() != refused_) {
          refused_ = ready.error().full();
          log("display 시작하지 않음: " + refused_);
        }
        return Pass::Refused;
      }
      refused_.clear();
      if (auto running = start->holder()) {
        log(fmt::format("display 이미 실행 중 ({}) — 종료를 기다림", display_holder_text(*running)));
        start.reset();
        while (platform::program_lock_holder(image) == running) o_.sleeper->sleep_for(o_.timings.holder_recheck);
        log(fmt::format("display 종료 ({})", display_holder_text(*running)));
        return Pass::Ran;
      }
      log("display 프로세스 시작");
      auto started = platform::Child::start(display, args);
      if (!started) {
        log("display 시작 실패: " + os_error_text(started.error()));
        return Pass::Ran;
      }
      child = std::move(*started);
      log(fmt::format("display PID={}", child->pid()));
      platform::wait_until_program_lock_held(image, child->pid());
    }
    const pid_t pid = child->pid();
    auto status = child->wait();
    if (!status) {
      log("display wait 오류: " + os_error_text(status.error()));
      return Pass::Ran;
    }
    log(fmt::format("display 종료 (PID={}, status={})", pid, status_text(*status)));
    return Pass::Ran;
  }

  // "PID=<n>", as the launcher's lines write a pid, or why there is none.
  static std::string display_holder_text(pid_t holder) {
    return holder > 0 ? fmt::format("PID={}", holder) : platform::holder_text(holder);
  }

  static std::string status_text(const platform::ExitStatus& s) {
    if (s.code) return exit_code_text(static_cast<uint32_t>(*s.code));
    auto name = platform::signal_abbreviation(s.signal);
    return name ? fmt::format("signal: {} (SIG{})", s.signal, *name) : fmt::format("signal: {}", s.signal);
  }

  const RunModeOptions& o_;
  fs::path log_path_;
  std::ostream& echo_;
  std::function<bool()> shift_down_;
  std::string refused_;  // why the display could not start, while that lasts
};

}  // namespace

std::string log_line_text(std::chrono::system_clock::time_point now, std::string_view message) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return fmt::format("[{}] {}\n", secs < 0 ? 0 : secs, message);
}

void log_line(const fs::path& log_path, std::string_view message, const Clock& clock, std::ostream& echo) {
  std::string line = log_line_text(clock.now(), message);
  auto facts = platform::target_facts(log_path);
  const bool too_long = facts && facts->size > kLogSizeLimit;
  (void)platform::append_to_file(log_path, line, 0644, too_long);
  echo << line << std::flush;
}

std::string exit_code_text(uint32_t code) {
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

void run_mode(const RunModeOptions& options) { RunMode(options).run(); }

}  // namespace lumivista::launcher
