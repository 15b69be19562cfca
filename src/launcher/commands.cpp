/*
 * Carries out the operator's subcommands, with messages going to `io` and an exit status as the
 * result. install and uninstall write string values through the key opened from `store`; pause and
 * resume create and remove a marker that the run mode's watchdog looks for before it starts the
 * display. A checked step that fails ends the command with 1, and what earlier steps did is not
 * undone.
 */
#include "launcher/commands.hpp"

#include <cerrno>
#include <string>

#include "common/error.hpp"
#include "common/text.hpp"
#include "launcher/paths.hpp"
#include "launcher/winlogon_values.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace lumivista::launcher {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRunAsHint = "관리자 권한으로 실행하세요 (runas)";

// Any value but "-" is the password itself. For "-" one line is read: `abc` followed by CR LF
// gives `abc`, an empty line gives an empty password, and input that ends before any character is
// an error.
Result<std::string> password_from(const std::string& given, std::istream& in) {
  if (given != "-") return given;
  std::string line;
  if (!std::getline(in, line)) return fail("표준 입력에서 비밀번호를 읽지 못함");
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

// Stops at the first value that cannot be written and leaves the ones before it in place, so Shell
// may already be changed when an error comes back.
Status write_install_values(const std::string& shell, const Install& command, const std::string& password,
                            const fs::path& store) {
  auto key = open_winlogon_key(store);
  if (!key) return fail(key.error());
  for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"Shell", shell},
                             {"AutoAdminLogon", "1"},
                             {"DefaultUserName", command.user},
                             {"DefaultPassword", password}}) {
    if (auto st = set_reg_sz(*key, name, value); !st) return st;
  }
  return ok();
}

}  // namespace

int install(const Install& command, CommandIo io, const fs::path& store) {
  auto failed = [&](const std::string& text) {
    io.err << "설치 실패: " << text << '\n' << kRunAsHint << '\n' << std::flush;
    return 1;
  };
  auto exe = platform::executable_path();
  if (!exe) return failed("실행 경로 확인 실패: " + os_error_text(ENOENT));
  std::string shell = text::utf8_lossy(exe->string());
  // Read before the key is opened, so a failed read leaves the registry values untouched.
  auto password = password_from(command.password, io.in);
  if (!password) return failed(password.error().to_string());
  if (auto st = write_install_values(shell, command, *password, store); !st) return failed(st.error().to_string());
  io.out << "레지스트리 설정 완료:\n"
         << "  Shell = " << shell << '\n'
         << "  AutoAdminLogon = 1\n"
         << "  DefaultUserName = " << command.user << '\n'
         << "  DefaultPassword = ****\n"
         << "설치 완료. 재부팅 후 키오스크 모드로 진입합니다.\n"
         << std::flush;
  return 0;
}

int uninstall(CommandIo io, const fs::path& store) {
  auto key = open_winlogon_key(store);
  // An opening error is carried in `st`, so the key is dereferenced further down only when it was
  // really opened.
  Status st = key ? set_reg_sz(*key, "Shell", "explorer.exe") : Status(std::unexpected(key.error()));
  if (st) st = set_reg_sz(*key, "AutoAdminLogon", "0");
  if (!st) {
    io.err << "제거 실패: " << st.error().to_string() << '\n' << kRunAsHint << '\n' << std::flush;
    return 1;
  }
  (void)key->delete_value("DefaultPassword");
  io.out << "레지스트리 복원 완료:\n"
         << "  Shell = explorer.exe\n"
         << "  AutoAdminLogon = 0\n"
         << "  DefaultPassword = (삭제됨)\n"
         << "제거 완료. 재부팅 후 정상 바탕화면으로 진입합니다.\n"
         << std::flush;
  return 0;
}

int pause(CommandIo io, const fs::path& marker, const std::function<void()>& end_display) {
  if (auto made = platform::create_or_empty_file(marker, 0644, platform::LastLink::Follow); !made) {
    // What stands there and is no file (a FIFO, a device) is refused
    // unopened and said in the program's words.
    const Error& e = made.error();
    io.err << "일시정지 파일 생성 실패: " << (e.sys_errno() == EINVAL ? e.to_string() : os_error_text(e)) << '\n'
           << std::flush;
    return 1;
  }
  io.out << "일시정지 활성화: " << marker.string() << '\n' << std::flush;
  // Comes after the marker is in place: in the other order the watchdog could find no marker and
  // start the display again.
  end_display();
  io.out << "display 프로세스 종료 요청 완료\n" << std::flush;
  return 0;
}

int resume(CommandIo io, const fs::path& marker) {
  if (!pause_marker_exists(marker)) {
    io.out << "이미 일시정지 상태가 아닙니다.\n" << std::flush;
    return 0;
  }
  std::error_code ec;
  // remove_all, because the marker may be a folder with contents; a marker that has vanished since
  // the check above is no error either.
  fs::remove_all(marker, ec);
  if (ec) {
    io.err << "일시정지 파일 삭제 실패: " << os_error_text(Error::from_error_code(ec)) << '\n' << std::flush;
    return 1;
  }
  io.out << "일시정지 해제: watchdog가 display를 재시작합니다.\n" << std::flush;
  return 0;
}

void end_display_processes() { (void)platform::kill_by_image_name(kDisplayFileName); }

}  // namespace lumivista::launcher
