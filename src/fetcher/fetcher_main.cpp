#include "fetcher/fetcher_main.hpp"

#include <system_error>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/program_end.hpp"
#include "common/program_names.hpp"
#include "config/config.hpp"
#include "config/data_dir.hpp"
#include "config/push_registration.hpp"
#include "fetcher/claim_loop.hpp"
#include "platform/process.hpp"
#include "platform/program_lock.hpp"
#include "print_queue/folders.hpp"

namespace lumivista::fetcher {

namespace {
constexpr size_t kShownTokenChars = 20;
}  // namespace

StartupStop fetcher_main() {
  log::set_filter("lumivista_fetcher=debug,info");
  // One fetcher per print queue: a second copy ends at once.
  switch (platform::hold_program_lock_or_say_why(program::kFetcher, kLogTarget)) {
    case platform::OwnLock::Held: break;
    case platform::OwnLock::AnotherCopy: return {StartupStop::Kind::AnotherCopy, {}};
    case platform::OwnLock::CannotServe: return {StartupStop::Kind::NoLock, {}};
  }
  // Another copy holding a new lock file: this one ends as a SIGTERM would
  // end it, a job being queued written whole or not at all.
  platform::keep_program_lock(program::kFetcher, kLogTarget, [] { end_program(0); });

  Config config = Config::load("config.toml");
  if (!config.push_print) {
    return StartupStop{StartupStop::Kind::Fatal, Error("config.toml에 [push_print] 섹션 필요")};
  }
  const PushPrintConfig& push_print = *config.push_print;

  Fetcher fetcher;
  JobEnvironment& env = fetcher.env;
  env.server_base = push_print.server_url;
  env.device_id = resolve_fetcher_device_id(push_print);
  env.image_base = config.central_or_default().base_url;
  env.pending = QueueFolders(data_dir()).pending();
  fetcher.location = push_print.location;
  fetcher.poll_interval_secs = push_print.poll_interval_secs;

  std::error_code ec;
  std::filesystem::create_directories(env.pending, ec);
  if (ec) {
    Error e = Error::from_error_code(ec);
    e.add_context("큐 디렉토리 생성 실패");
    return StartupStop{StartupStop::Kind::Error, std::move(e)};
  }

  // Half files of a writer killed mid-write would wait an hour for the clean-up.
  if (size_t removed = atomic_file::remove_orphan_temp_files(env.pending, platform::process_running); removed > 0) {
    log::info(kLogTarget, "pending 임시 파일 정리: {}개 삭제", removed);
  }

  auto client = http::Client::build(fetcher_client_options());
  if (!client) return StartupStop{StartupStop::Kind::Error, client.error()};
  env.client = std::move(*client);

  log::info(kLogTarget, "Fetcher 시작: server={}, device={}, location={}", env.server_base, env.device_id,
            fetcher.location);
  // The outcome does not matter: the server learns of the device, or not.
  (void)env.client.post_json(device_registration_url(env.server_base),
                             device_registration_body(env.device_id, fetcher.location));
  log::info(kLogTarget, "디바이스 등록: token={}", kPollingOnlyToken.substr(0, kShownTokenChars));
  log::info(kLogTarget, "Polling 루프 시작 (간격: {}초)", fetcher.poll_interval_secs);
  run_claim_loop(fetcher);
  return StartupStop{StartupStop::Kind::Error, Error("claim loop ended")};
}

}  // namespace lumivista::fetcher
