/*
 * Builds the JSON and picture replies of a style service and puts them on routes of the peer it
 * derives from. The reply builders are static and change nothing by themselves; generate_then_poll
 * sets up a whole submit-and-poll exchange on two routes. bundle_queries works the other way and
 * reads back what the peer recorded.
 */
#include "fakes/fake_style_service.hpp"

#include <nlohmann/json.hpp>

#include "image_proc/image.hpp"

namespace lumivista::test {

Reply FakeStyleService::key(std::string_view key) {
  // nlohmann::json turns a braced list of pairs that start with a string into an object, so both
  // brace levels become objects, not arrays.
  return Reply::json(200, nlohmann::json{{"data", {{"api_key", key}}}}.dump());
}

Reply FakeStyleService::ticket(std::string_view label) {
  return Reply::json(200, nlohmann::json{{"data", {{"ticket_no", label}}}}.dump());
}

Reply FakeStyleService::styles(std::string_view styles_json) {
  // The list is spliced in as text without parsing, so it must be JSON already: [] gives
  // {"data":{"styles":[]}}.
  return Reply::json(200, R"({"data":{"styles":)" + std::string(styles_json) + "}}");
}

Reply FakeStyleService::generated(std::string_view composite_url) {
  return Reply::json(200, nlohmann::json{{"composite_url", composite_url}, {"success", true}}.dump());
}

Reply FakeStyleService::generated_job(std::string_view job_id) {
  return Reply::json(200, nlohmann::json{{"job_id", job_id}, {"success", true}}.dump());
}

Reply FakeStyleService::generate_refused(std::optional<std::string_view> message) {
  nlohmann::json body = {{"success", false}};
  // Without a message the key is absent rather than null; an empty message is still sent as "".
  if (message) body["error_message"] = *message;
  return Reply::json(200, body.dump());
}

void FakeStyleService::generate_then_poll(std::string_view job_id, size_t pending, Reply last) {
  on("POST", std::string(kGenerate), generated_job(job_id));
  // With pending 2 the polls answer processing, processing, then `last`; with 0 the first poll
  // already gets `last`.
  std::vector<Reply> polls(pending, Reply::json(200, R"({"status":"processing"})"));
  polls.push_back(std::move(last));
  script("GET", status_route(job_id), std::move(polls));
}

Reply FakeStyleService::status_done(std::string_view composite_url) {
  return Reply::json(200, nlohmann::json{{"composite_url", composite_url}, {"status", "done"}}.dump());
}

Reply FakeStyleService::status_failed() { return Reply::json(200, R"({"status":"failed"})"); }

std::string FakeStyleService::png_bytes() {
  image::Image img = image::Image::filled(8, 8, 3, 200);
  return image::encode_png(img).value();
}

Reply FakeStyleService::png_picture() {
  return Reply::typed(200, png_bytes(), "image/png");
}

Reply FakeStyleService::html_not_found() {
  return Reply::typed(404, "<!doctype html><html><body><h1>404 Not Found</h1></body></html>", "text/html");
}

Reply FakeStyleService::stalled_picture(std::chrono::milliseconds stall) {
  Reply r = png_picture();
  r.stall_after = 8;
  r.stall = stall;
  return r;
}

std::vector<std::string> FakeCaricatureService::bundle_queries() const {
  std::vector<std::string> out;
  // A request without a query still adds its entry, so the size equals the number of bundle
  // requests.
  for (const auto& r : requests("GET", kBundle)) out.push_back(r.query);
  return out;
}

}  // namespace lumivista::test
