/*
 * Turns the argument list into an Args value, or into an exit status once help or an error text
 * has been printed. CLI11 writes into locals while it parses; they are copied into the result only
 * afterwards, when it is known which options and subcommand were given. The help subcommand is
 * answered here and never reaches the caller as a command.
 */
#include "launcher/cli.hpp"

#include <CLI/CLI.hpp>

namespace lumivista::launcher {

std::variant<Args, int> parse_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app("LumiVista 키오스크 런처", "lumivista-launcher");
  app.failure_message(CLI::FailureMessage::help);
  app.require_subcommand(0, 1);

  Args parsed;
  app.add_flag("--no-backend", parsed.no_backend, "display에 --no-backend 전달");
  std::string display_path;
  auto* display_option =
      app.add_option("--display-path", display_path, "display 실행 경로 지정 (기본: 같은 디렉터리)")
          ->type_name("DISPLAY_PATH");

  Install install;
  auto* install_cmd = app.add_subcommand("install", "자동 로그인 + 셸 등록 (관리자 권한 필요)");
  install_cmd->add_option("--user", install.user, "자동 로그인 사용자명")->type_name("USER")->required();
  install_cmd->add_option("--password", install.password, "자동 로그인 비밀번호")->type_name("PASSWORD")->required();
  auto* uninstall_cmd = app.add_subcommand("uninstall", "explorer.exe 셸 복원 (관리자 권한 필요)");
  auto* pause_cmd = app.add_subcommand("pause", "display 자동실행 일시정지 (watchdog 중단 + display 종료)");
  auto* resume_cmd = app.add_subcommand("resume", "display 자동실행 재개");
  std::vector<std::string> help_topics;
  auto* help_cmd = app.add_subcommand("help", "이 도움말 또는 하위 명령의 도움말 출력");
  help_cmd->add_option("subcommand", help_topics, "도움말을 볼 하위 명령")->type_name("SUBCOMMAND");

  // Drops the program name. An empty list is guarded too, since begin() + 1 would then point past
  // the end.
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  std::reverse(rest.begin(), rest.end());  // CLI11 takes the arguments from the back
  try {
    app.parse(rest);
  } catch (const CLI::ParseError& e) {
    // A request for help also arrives as an exception, with exit code 0; CLI11's various error
    // codes all become 2.
    int code = app.exit(e, out, err);
    return code == 0 ? 0 : 2;
  }

  if (help_cmd->parsed()) {
    // The formatter directly: App::help() of a command whose subcommand was
    // parsed shows that subcommand's help, and `help` alone would show its
    // own instead of the program's.
    auto help_of = [](const CLI::App* topic, const std::string& usage_name) {
      return topic->get_formatter()->make_help(topic, usage_name, CLI::AppFormatMode::Normal);
    };
    CLI::App* topic = &app;
    std::string usage_name = app.get_name();
    // Each name is looked up below the one before it: `help install` prints install's help under
    // the usage name `lumivista-launcher install`, while `help install x` is an error, as install
    // has no subcommands.
    for (const auto& name : help_topics) {
      try {
        topic = topic->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
        err << "error: unrecognized subcommand '" << name << "'\n\n" << help_of(&app, app.get_name());
        return 2;
      }
      usage_name += " " + name;
    }
    out << help_of(topic, usage_name);
    return 0;
  }
  // Stays unset when the option was not given, so run mode falls back to the display program in
  // its own folder.
  if (*display_option) parsed.display_path = display_path;
  if (install_cmd->parsed()) parsed.command = install;
  if (uninstall_cmd->parsed()) parsed.command = Uninstall{};
  if (pause_cmd->parsed()) parsed.command = Pause{};
  if (resume_cmd->parsed()) parsed.command = Resume{};
  return parsed;
}

}  // namespace lumivista::launcher
