/*
 * Takes a kiosk from having no id to a running heartbeat in one blocking run. A fresh id is
 * written to the config and announced with a setup request, which is repeated while it fails until
 * its time window ends. After that the server is polled until a reply is both approved and carries
 * setup data, or the approval limit passes. The approved location goes into the config, and the
 * resulting push record is handed to the start callback. Pauses and time limits use the sleeper
 * and clock from the options.
 */
#include "server_sync/device_setup.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "common/log.hpp"
#include "common/moment_reads.hpp"
#include "platform/process.hpp"
#include "server_sync/commands.hpp"

namespace lumivista::server_sync {

using namespace std::chrono_literals;
namespace jr = json_record;

namespace {

// 100 ns steps from 1601-01-01 to 1970-01-01.
constexpr uint64_t kFiletimeUnixEpoch = 116444736000000000ull;

// RAND_bytes reports success with 1 alone. On any other result every byte is drawn again from
// std::random_device, so no part of a failed fill stays in the key.
SipKey random_key() {
  SipKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    std::random_device device;
    for (auto& b : key) b = static_cast<uint8_t>(device());
  }
  return key;
}

const jr::Record<SetupData>& setup_data_record() {
  static const jr::Record<SetupData> r(jr::Form("struct SetupData"),
                                       {jr::required("location", &SetupData::location),
                                        jr::optional("location_id", &SetupData::location_id),
                                        jr::optional("display_name", &SetupData::display_name)});
  return r;
}

const jr::Record<SetupPollResponse>& poll_record() {
  // A reply without a status keeps the empty default, which is not "approved", so the wait goes on
  // instead of failing.
  static const jr::Record<SetupPollResponse> r(
      jr::Form("struct SetupPollResponse"),
      {jr::optional("status", &SetupPollResponse::status),
       jr::optional("setup", &SetupPollResponse::setup, jr::optional_of(setup_data_record().codec()))});
  return r;
}

std::string setup_url(std::string_view api_base) { return std::string(api_base) + "/device/setup"; }

std::string body_text(const http::Response& response) { return response.body ? *response.body : std::string(); }

}  // namespace

std::string make_device_id(uint64_t filetime, uint32_t process_id, const SipKey& key) {
  // Eight bytes of time, then four of process id. Shifting the values out byte by byte gives the
  // same message on a machine of either byte order: process id 0x1234 becomes 34 12 00 00.
  std::array<uint8_t, 12> message{};
  for (int i = 0; i < 8; ++i) message[i] = static_cast<uint8_t>(filetime >> (8 * i));
  for (int i = 0; i < 4; ++i) message[8 + i] = static_cast<uint8_t>(process_id >> (8 * i));
  uint64_t h = siphash13(key, message);
  // The arithmetic is unsigned and wraps modulo 2^32. The suffix depends on the low half of h
  // alone, so it adds no randomness: a low half of 0 gives 129696066, written as 07bb0142.
  uint32_t s = static_cast<uint32_t>(h) * 2135587861u + 129696066u;
  // Zero padding keeps the length fixed at 2 + 16 + 8 = 26 characters.
  return fmt::format("LV{:016x}{:08x}", h, s);
}

std::string generate_device_id() {
  auto since_1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // A clock set before 1970 counts as 1970; without the clamp the negative count would turn into a
  // huge unsigned number. Dividing by 100 turns nanoseconds into 100 ns steps, so one second after
  // 1970 adds 10,000,000.
  uint64_t filetime = kFiletimeUnixEpoch + static_cast<uint64_t>(std::max<int64_t>(since_1970, 0) / 100);
  return make_device_id(filetime, static_cast<uint32_t>(platform::current_process_id()), random_key());
}

Result<SetupPollResponse> SetupPollResponse::parse(std::string_view body) { return poll_record().parse(body); }

Status send_setup_request(const http::Client& client, std::string_view api_base, std::string_view device_id) {
  std::string url = setup_url(api_base);
  nlohmann::ordered_json body;
  body["device_id"] = device_id;
  body["device_info"] = {{"model", "LumiVista-Admin"}, {"os", "Windows windows"}};

  http::Request request;
  request.method = http::Method::Post;
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  // With the replace handler, invalid UTF-8 becomes the replacement character; the default handler
  // would throw.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.timeout = 30s;
  auto response = client.send(request);
  if (!response) return std::move(response).context("device setup 요청 실패: {}", url).error();
  if (!response->is_success()) {
    return Error::format("device setup HTTP {} — {}", response->status_line(), body_text(*response));
  }
  log::info(kDeviceSetupLog, "[DeviceSetup] 등록 요청 완료 device_id={} — 관리자 Telegram 승인 대기 중", device_id);
  return ok();
}

Result<SetupPollResponse> poll_setup_once(const http::Client& client, std::string_view api_base,
                                          std::string_view device_id) {
  // The id holds letters and digits only.
  std::string url = fmt::format("{}?device_id={}", setup_url(api_base), device_id);
  http::Request request;
  request.url = url;
  request.timeout = 30s;
  auto response = client.send(request);
  if (!response) return std::move(response).context("device setup 폴링 실패: {}", url).error();
  if (!response->is_success()) {
    return Error::format("device setup 폴링 HTTP {} — {}", response->status_line(), body_text(*response));
  }
  // A success status without a body is an error too, which the approval wait logs before it polls
  // again.
  if (!response->body) return Error("device setup 폴링 응답 파싱 실패");
  auto reply = SetupPollResponse::parse(*response->body);
  if (!reply) return std::move(reply).context("device setup 폴링 응답 파싱 실패").error();
  return reply;
}

Result<SetupData> wait_for_setup_approval(const http::Client& client, std::string_view device_id,
                                          const DeviceSetupOptions& options) {
  // Both pointers are dereferenced unchecked, so the options must not hold null here.
  const Clock& clock = *options.clock;
  Sleeper& sleeper = *options.sleeper;

  // The server may be away for a while (a new kiosk is often set up before
  // its network is): the request is tried again with growing pauses.
  const auto first_attempt = clock.steady();
  auto pause = options.retry_first;
  for (;;) {
    auto sent = send_setup_request(client, options.api_base, device_id);
    if (sent) break;
    // The window is tested after a failure and before the pause, so the last attempt may start up
    // to one pause after the window has ended.
    if (clock.steady() - first_attempt >= options.request_window) return sent.error();
    log::warn(kDeviceSetupLog, "[DeviceSetup] 등록 요청 실패 (재시도 {}초 후): {}",
              std::chrono::duration_cast<std::chrono::seconds>(pause).count(), sent.error().to_string());
    sleeper.sleep_for(pause);
    // With the defaults the pauses are 30, 60, 120, 240 and 480 seconds, then 600 each time,
    // because 960 is cut to the maximum.
    pause = std::min(pause * 2, options.retry_max);
  }

  // The approval limit counts from the accepted request, so time spent on retries above does not
  // shorten it.
  const auto deadline = clock.steady() + options.approval_limit;
  uint32_t attempts = 0;
  for (;;) {
    // The pause comes before the poll, so even an immediate approval is noticed one interval
    // later.
    sleeper.sleep_for(options.poll_interval);
    ++attempts;
    auto reply = poll_setup_once(client, options.api_base, device_id);
    // An approval without setup data counts as still waiting, since there would be no location to
    // return.
    if (reply && reply->status == "approved" && reply->setup) {
      log::info(kDeviceSetupLog, "[DeviceSetup] 승인 완료 location={} attempts={}", reply->setup->location, attempts);
      return std::move(*reply->setup);
    }
    if (reply) {
      // Logs attempts 1, 10, 20 and so on; at the default interval that is roughly one line in
      // five minutes.
      if (attempts == 1 || attempts % 10 == 0) {
        log::info(kDeviceSetupLog, "[DeviceSetup] 관리자 승인 대기 중 (device_id={}, attempts={})", device_id, attempts);
      }
    } else {
      log::warn(kDeviceSetupLog, "[DeviceSetup] 폴링 오류 (무시, 재시도): {}", reply.error().to_string());
    }
    // Testing the deadline after the poll guarantees at least one poll, and an approval found by a
    // late last poll is still accepted.
    if (clock.steady() >= deadline) {
      return Error::format("device setup 타임아웃 ({}초 경과) — 관리자에게 device_id={} 로 승인 요청",
                           std::chrono::duration_cast<std::chrono::seconds>(options.approval_limit).count(), device_id);
    }
  }
}

void run_device_setup(const DeviceSetupOptions& options) {
  std::string id = options.new_device_id ? options.new_device_id() : generate_device_id();
  log::info(kAdminLog, "[Admin] 신규 device_id 생성: {}", id);

  auto saved = Config::update(options.config_path, [&](Config& c) {
    if (!c.push_print) c.push_print = PushPrintConfig{};
    c.push_print->device_id = id;
  });
  if (!saved) {
    log::warn(kAdminLog, "[Admin] config.toml device_id 저장 실패: {}", saved.error().error.to_string());
    // The operator's file is never replaced by the fallback configuration.
    if (saved.error().unreadable) return;
  }

  http::Client client;
  auto approved = wait_for_setup_approval(client, id, options);
  if (!approved) {
    log::warn(kAdminLog, "[Admin] device setup 실패: {}", approved.error().to_string());
    return;
  }
  log::info(kAdminLog, "[Admin] device setup 완료 — location={}", approved->location);

  // Used on both paths below, inside the config update and on a config read again after a failed
  // update. It creates the push record when there is none, so both paths can dereference
  // push_print afterwards.
  auto set_location = [&](Config& c) {
    if (!c.push_print) c.push_print = PushPrintConfig{};
    c.push_print->location = approved->location;
  };
  PushPrintConfig push;
  if (auto updated = Config::update(options.config_path, set_location)) {
    push = *updated->push_print;
  } else {
    log::warn(kAdminLog, "[Admin] config.toml location 저장 실패: {}", updated.error().error.to_string());
    // The heartbeat still gets the approved location, with the id and the
    // server the file holds: a file that cannot be read for the moment is
    // read again a little later, never taken for its defaults.
    auto c = moment_reads::at_start([&] { return Config::try_load(options.config_path); }, *options.sleeper);
    if (!c) {
      log::warn(kAdminLog, "[Admin] heartbeat 시작 안 함: {}", c.error().to_string());
      return;
    }
    set_location(*c);
    push = *c->push_print;
  }
  // Runs on the calling thread; with no callback set, the run simply ends here.
  if (options.start_heartbeat) options.start_heartbeat(push);
}

// The options are taken by value so the thread owns its copy, but the clock and sleeper inside are
// plain pointers and must outlive it.
void run_device_setup_thread(DeviceSetupOptions options) { run_device_setup(options); }

}  // namespace lumivista::server_sync
