/*
 * Scripts an HTTP peer with the answers of a push-print server and builds their JSON bodies.
 * Routes go to the peer as full raw paths; the base path only enters the addresses and paths
 * handed to the test. The static builders touch no state: a reply takes effect once a test passes
 * it to script or reply_with, or returns it from a handler given to on.
 */
#include "fakes/fake_push_print_server.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace lumivista::test {

FakePushPrintServer::FakePushPrintServer(std::string base_path) : base_path_(std::move(base_path)) {
  // Requests may arrive under any path (a doubled slash, an encoded id), so
  // whatever no script covers gets the common answer and the test reads the
  // raw target.
  peer_.reply_with(Reply::json(200, R"({"ok":true})"));
}

void FakePushPrintServer::reply_with(Reply reply) { peer_.reply_with(std::move(reply)); }

void FakePushPrintServer::script(const std::string& method, const std::string& raw_path, std::vector<Reply> replies) {
  peer_.script(method, raw_path, std::move(replies));
}

void FakePushPrintServer::on(const std::string& method, const std::string& raw_path, FakeHttpServer::Handler handler) {
  peer_.on(method, raw_path, std::move(handler));
}

void FakePushPrintServer::redirect_chain(const std::string& raw_path, int count, std::string body) {
  std::string from = raw_path;
  // Each pass registers the hop that leaves `from`, then steps forward. With raw_path "/a" and
  // count 2, /a redirects to /a/1 and /a/1 to /a/2, where the body is served. A count of 0 serves
  // the body at raw_path itself.
  for (int i = 1; i <= count; ++i) {
    std::string to = fmt::format("{}/{}", raw_path, i);
    peer_.on("GET", from, Reply::redirect(302, peer_.origin() + to));
    from = to;
  }
  peer_.on("GET", from, Reply::text(200, std::move(body)));
}

Reply FakePushPrintServer::no_job() { return Reply::json(200, R"({"success":true,"hasJob":false})"); }

Reply FakePushPrintServer::job(std::string_view job_id, std::string_view image_url, std::string_view image_hash,
                               std::string_view extra) {
  // The ordered variant keeps keys in insertion order; plain nlohmann::json would sort them by
  // name.
  nlohmann::ordered_json j;
  j["success"] = true;
  j["hasJob"] = true;
  j["jobId"] = std::string(job_id);
  j["imageUrl"] = std::string(image_url);
  j["imageHash"] = std::string(image_hash);
  std::string body = j.dump();
  // Cuts the closing brace and splices the text in, so {"a":1} with the extra "b":2 becomes
  // {"a":1,"b":2}. Nothing parses the result, so `extra` goes out exactly as the test wrote it.
  if (!extra.empty()) body = body.substr(0, body.size() - 1) + "," + std::string(extra) + "}";
  return Reply::json(200, std::move(body));
}

Reply FakePushPrintServer::claim(bool success, std::optional<std::string> message) {
  nlohmann::ordered_json j;
  j["success"] = success;
  if (message) j["message"] = *message;
  return Reply::json(200, j.dump());
}

std::string FakePushPrintServer::heartbeat_path(std::string_view device_id) {
  return fmt::format("/api/device/{}/heartbeat", device_id);
}

std::string FakePushPrintServer::location_path(std::string_view device_id) {
  return fmt::format("/api/device/{}/location", device_id);
}

std::string FakePushPrintServer::ack_path(std::string_view device_id) {
  return fmt::format("/api/device/{}/command/ack", device_id);
}

Reply FakePushPrintServer::heartbeat(std::string_view instructions_json, std::optional<uint64_t> settings_version) {
  // The fragment carries its own leading comma, so leaving it out still gives valid JSON. Version
  // 7 with the default instructions yields
  // {"success":true,"settings_version":7,"instructions":[]}.
  std::string version = settings_version ? fmt::format(R"(,"settings_version":{})", *settings_version) : "";
  return Reply::json(200, fmt::format(R"({{"success":true{},"instructions":{}}})", version, instructions_json));
}

std::string FakePushPrintServer::instruction(std::string_view command_id, std::string_view type,
                                             std::string_view payload_json) {
  // Dumping the id and type adds the quotes and escapes, while the payload is inserted untouched
  // and must already be JSON: the text null becomes a JSON null, not a string.
  return fmt::format(R"({{"command_id":{},"type":{},"payload":{}}})", nlohmann::json(command_id).dump(),
                     nlohmann::json(type).dump(), payload_json);
}

std::vector<RecordedRequest> FakePushPrintServer::requests(std::string_view method, std::string_view raw_path) const {
  return peer_.requests(method, raw_path);
}

}  // namespace lumivista::test
