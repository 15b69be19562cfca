/*
 * Reports the kiosk to the push-print server at a steady period and carries out the instructions
 * that come back. Each report holds the time, the version, the recent acknowledgement ids and the
 * printer names. The instructions of a reply run one after another on the loop's thread, restarts
 * last, and each outcome is turned into an acknowledgement that is handed to a spawned task. The
 * loop and those tasks share one list of acknowledgement ids. A failed exchange is logged and the
 * next tick tries again.
 */
#include "server_sync/heartbeat.hpp"

#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/detached_thread.hpp"
#include "common/json_record.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "printer/win_system.hpp"

namespace lumivista::server_sync {

using namespace std::chrono_literals;
namespace jr = json_record;

namespace {

// Writes the text as a JSON string, so quotes and control characters are escaped and cannot break
// up a log line; invalid UTF-8 is replaced instead of throwing.
std::string quoted(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted(items[i]);
  }
  return out + "]";
}

std::string optional_version_text(const std::optional<uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

const jr::Record<Instruction>& instruction_record() {
  // The payload is kept as raw JSON text because its shape depends on the type, which is matched
  // only at dispatch.
  static const jr::Record<Instruction> r(
      jr::Form("struct Instruction"),
      {jr::required("command_id", &Instruction::command_id), jr::required("type", &Instruction::type),
       jr::optional("payload", &Instruction::payload,
                    jr::reading<std::string>([](JsonReader& reader) { return reader.read_raw_value(); }))});
  return r;
}

const jr::Record<HeartbeatResponse>& response_record() {
  static const jr::Record<HeartbeatResponse> r(
      jr::Form("struct HeartbeatResponse"),
      {jr::required("success", &HeartbeatResponse::success),
       jr::optional("server_time", &HeartbeatResponse::server_time),
       jr::optional("settings_version", &HeartbeatResponse::settings_version),
       jr::optional("instructions", &HeartbeatResponse::instructions, jr::list_of(instruction_record().codec()))});
  return r;
}

}  // namespace

std::string HeartbeatRequest::to_json() const {
  nlohmann::ordered_json body;
  body["ts"] = ts;
  body["version"] = version;
  // An empty list leaves its key out of the body instead of sending an empty array.
  if (!acked_command_ids.empty()) body["acked_command_ids"] = acked_command_ids;
  if (!available_printers.empty()) body["available_printers"] = available_printers;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string HeartbeatRequest::debug_text() const {
  return fmt::format("HeartbeatRequest {{ ts: {}, version: {}, acked_command_ids: {}, available_printers: {} }}", ts,
                     quoted(version),
                     quoted_list(acked_command_ids), quoted_list(available_printers));
}

Result<HeartbeatResponse> HeartbeatResponse::parse(std::string_view body) { return response_record().parse(body); }

// The period is raised to at least 1 ms, because tick() takes a remainder by it and zero would be
// a division by zero.
Ticker::Ticker(std::chrono::milliseconds period, const Clock& clock, Sleeper& sleeper)
    : period_(std::max(period, std::chrono::milliseconds(1))), clock_(clock), sleeper_(sleeper) {}

// Waits for the next point of a fixed grid whose origin is the first call, which returns at once.
// Missed points are skipped, not made up. With a period of 10 s, a tick due at 20 s but called at
// 47 s is 27 s late; 27 % 10 = 7, so the next one is due at 47 + 10 - 7 = 50 s.
std::chrono::steady_clock::time_point Ticker::tick() {
  auto now = clock_.steady();
  if (!next_) next_ = now;
  if (now < *next_) {
    // Rounded up, because rounding down would ask for too short a sleep and wake before the due
    // time.
    sleeper_.sleep_for(std::chrono::ceil<std::chrono::milliseconds>(*next_ - now));
    auto due = *next_;
    *next_ += period_;
    return due;
  }
  // Due or overdue: at once, and the next one back on the grid.
  auto late = now - *next_;
  *next_ = now + period_ - late % period_;
  return now;
}

// Gives the shortest exact form: 30000 ms is "30s", 250 ms is "250ms", and 1500 ms goes from
// "1.500" to "1.5s". The zeros stop before the decimal point, since whole seconds have already
// returned and some digit after the point is not zero.
std::string duration_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string s = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (s.ends_with('0')) s.pop_back();
  return s + "s";
}

Result<HeartbeatResponse> send_heartbeat(const http::Client& client, const HeartbeatConfig& config,
                                         const RecentAckIds& recent,
                                         const std::function<Result<std::vector<std::string>>()>& printers,
                                         const Clock& clock, std::chrono::milliseconds limit) {
  HeartbeatRequest body;
  // The ids are copied before the request goes out, so one recorded during the exchange has to
  // wait for the next report.
  body.acked_command_ids = recent.snapshot();
  body.ts = unix_millis(clock);
  body.version = config.version;
  // The listing said why it failed; the report goes out without the list.
  if (printers) body.available_printers = printers().value_or(std::vector<std::string>{});

  std::string address = device_route_url(config.server_url, config.device_id, "heartbeat");
  log::debug(kHeartbeatLog, "heartbeat POST {} body={}", address, body.debug_text());

  http::Request request;
  request.method = http::Method::Post;
  request.url = address;
  request.headers = {{"content-type", "application/json"}};
  request.body = body.to_json();
  request.timeout = limit;
  auto response = client.send(request);
  if (!response) return std::move(response).context("heartbeat HTTP 송신 실패: {}", address).error();
  // An error status becomes an Error with the server's text in it, so the loop handles it just
  // like a failed transfer.
  if (!response->is_success()) {
    std::string text = response->body ? *response->body : std::string();
    return Error::format("heartbeat HTTP {} — {}", response->status_line(), text);
  }
  if (!response->body) return Error("heartbeat 응답 JSON 파싱 실패");
  auto reply = HeartbeatResponse::parse(*response->body);
  if (!reply) return std::move(reply).context("heartbeat 응답 JSON 파싱 실패").error();
  return reply;
}

void spawn_detached_task(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error&) {
    // No thread to spare: run it here rather than lose the acknowledgement.
    task();
  }
}

// An empty spawner falls back to detached threads. The clock is kept as a reference and must
// outlive the handler.
AdminHeartbeatHandler::AdminHeartbeatHandler(std::string server_url, std::string device_id,
                                             std::shared_ptr<const CommandHandler> commands, http::Client client,
                                             SharedAckIds recent, TaskSpawner spawn, const Clock& clock)
    : server_url_(std::move(server_url)),
      device_id_(std::move(device_id)),
      commands_(std::move(commands)),
      client_(std::move(client)),
      recent_(std::move(recent)),
      spawn_(spawn ? std::move(spawn) : TaskSpawner(spawn_detached_task)),
      clock_(clock) {}

// The command runs to its end on the calling thread and only the acknowledgement is handed off, so
// a slow command delays the next heartbeat.
void AdminHeartbeatHandler::handle_instruction(const Instruction& instruction) {
  log::info(kAdminLog, "handling instruction: type={} command_id={}", instruction.type, instruction.command_id);
  CommandOutcome outcome = dispatch_instruction(*commands_, instruction);
  AckRequest ack = CommandAck::make(instruction.command_id, outcome, clock_);
  log::info(kAdminLog, "command_ack sent: {} {}", instruction.command_id, ack_status_text(outcome.status));
  // The task may outlive this handler, so it holds its own copies and never captures this. The
  // copied recent pointer still leads to the shared list. Moving the acknowledgement out needs a
  // mutable lambda and makes the task good for one run.
  spawn_([ack = std::move(ack), server_url = server_url_, device_id = device_id_, client = client_,
          recent = recent_]() mutable {
    send_command_ack(std::move(ack), std::move(server_url), std::move(device_id), client, recent);
  });
}

void AdminHeartbeatHandler::on_settings_version_changed(uint64_t version) {
  log::info(kAdminLog, "[Admin] 서버 settings_version 변경: {}", version);
}

void run_heartbeat_loop(const http::Client& client, const HeartbeatConfig& config, const SharedAckIds& recent,
                        HeartbeatHandler& handler, const HeartbeatOptions& options) {
  const Clock& clock = options.clock ? *options.clock : Clock::system();
  Sleeper& sleeper = options.sleeper ? *options.sleeper : Sleeper::real();
  // Without a lister in the options, the names of the installed printers are reported.
  auto printers = options.list_printers ? options.list_printers : [] { return installed_printer_names(); };

  log::info(kHeartbeatLog, "heartbeat 루프 시작 — 주기 {}, server={}, device={}", duration_text(options.period),
            config.server_url, config.device_id);
  // Starts empty, so the first version the server sends counts as a change.
  std::optional<uint64_t> last_settings_version;
  Ticker ticker(options.period, clock, sleeper);
  // The stop test comes before the wait, so a stop asked for during the wait takes effect after
  // one more exchange. Without a test the loop runs forever.
  while (!options.keep_running || options.keep_running()) {
    // Ticking first sends the first report at once, and the continue after a failure returns here,
    // so failures are paced by the period as well.
    ticker.tick();
    auto reply = send_heartbeat(client, config, *recent, printers, clock, options.exchange_limit);
    if (!reply) {
      log::warn(kHeartbeatLog, "heartbeat 실패 (무시, 다음 주기 재시도): {}", reply.error().to_string());
      continue;
    }
    if (reply->instructions.empty()) {
      log::debug(kHeartbeatLog, "heartbeat OK — no instructions, settings_version={}",
                 optional_version_text(reply->settings_version));
    } else {
      log::info(kHeartbeatLog, "heartbeat: {} instruction(s) received", reply->instructions.size());
      // The instructions are moved out and must not be read from the reply afterwards. Restarts go
      // last so that the other commands of the same reply are handled before one: restart,
      // set_printer, clear_cache runs as set_printer, clear_cache, restart.
      auto split = split_restart_instructions(std::move(reply->instructions));
      for (const auto& i : split.others) handler.handle_instruction(i);
      for (const auto& i : split.restarts) handler.handle_instruction(i);
    }
    // A reply without a version leaves the remembered one alone: 7, 7, none, 8 notifies the
    // handler of 7 and then 8.
    if (reply->settings_version && last_settings_version != reply->settings_version) {
      log::debug(kHeartbeatLog, "settings_version 변경: {} → {}", optional_version_text(last_settings_version),
                 *reply->settings_version);
      last_settings_version = reply->settings_version;
      handler.on_settings_version_changed(*reply->settings_version);
    }
  }
}

void run_heartbeat_thread(HeartbeatConfig config, HeartbeatOptions options) {
  http::Client client;
  // The loop and the handler must get this same list; with separate ones, ids recorded by the
  // acknowledgement tasks would not appear in the reports.
  auto recent = std::make_shared<RecentAckIds>();
  auto commands = std::make_shared<const AdminCommandHandler>(options.select_printer);
  AdminHeartbeatHandler handler(config.server_url, config.device_id, commands, client, recent, options.spawn,
                                options.clock ? *options.clock : Clock::system());
  run_heartbeat_loop(client, config, recent, handler, options);
}

// False means no device id and no thread. True means only that the thread was requested, not that
// the server has answered.
bool start_heartbeat_thread(const PushPrintConfig& push, HeartbeatOptions options) {
  if (push.device_id.empty()) {
    log::warn(kAdminLog, "[Admin] push_print.device_id 가 비어있음 — heartbeat 루프 미실행");
    return false;
  }
  HeartbeatConfig config{push.server_url, push.device_id, std::string(kServiceVersion)};
  log::info(kAdminLog, "[Admin] heartbeat 스레드 시작 — server={} device={}", config.server_url, config.device_id);
  // The device id is the kiosk's only credential toward the server.
  if (text::ascii_lower(config.server_url).starts_with("http://")) {
    log::warn(kAdminLog, "[Admin] push_print.server_url 이 암호화되지 않은 http 입니다 — device_id 와 명령이 평문으로 오갑니다: {}",
              config.server_url);
  }
  // Both records move into the thread body, so config must not be used after this point; the log
  // lines above have to come first.
  spawn_thread([config = std::move(config), options = std::move(options)]() mutable {
    run_heartbeat_thread(std::move(config), std::move(options));
  });
  return true;
}

}  // namespace lumivista::server_sync
