// A fake style service on 127.0.0.1 under "/api/v1/ipp": key registration,
// the style list, ticket reservation and the error log, each answering
// 404 until a test scripts it (the builders below give the usual answers).
// The style jobs' generate-and-print and its status polls, and an image
// host for the results under "/results/", are scripted with the helpers
// below.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "fakes/fake_peer.hpp"

namespace lumivista::test {

class FakeStyleService : public FakePeer {
 public:
  static constexpr std::string_view kRegister = "/keys/register";
  static constexpr std::string_view kStyles = "/styles";
  static constexpr std::string_view kReserve = "/ticket/reserve";
  static constexpr std::string_view kErrorLog = "/error-log";
  static constexpr std::string_view kGenerate = "/generate-and-print";

  // The status route of a remote job.
  static std::string status_route(std::string_view job_id) { return std::string(kGenerate) + "/status/" + std::string(job_id); }
  // The route and the full address of a result picture on this service.
  static std::string result_route(std::string_view name) { return "/results/" + std::string(name); }
  std::string result_url(std::string_view name) const { return base_url() + result_route(name); }

  FakeStyleService() : FakePeer("/api/v1/ipp") {}

  // {"data":{"api_key":key}}
  static Reply key(std::string_view key);
  // {"data":{"ticket_no":label}}
  static Reply ticket(std::string_view label);
  // {"data":{"styles":<styles_json>}}
  static Reply styles(std::string_view styles_json);

  // Generate-and-print answers: the picture at once, a job id to poll, or a
  // refusal with or without a message.
  static Reply generated(std::string_view composite_url);
  static Reply generated_job(std::string_view job_id);
  static Reply generate_refused(std::optional<std::string_view> message);
  // The generate answer, then for that job `pending` "processing" polls
  // before `last` answers every further poll.
  void generate_then_poll(std::string_view job_id, size_t pending, Reply last);
  // {"status":"done","composite_url":url} and {"status":"failed"}.
  static Reply status_done(std::string_view composite_url);
  static Reply status_failed();

  // The image host: a picture at result_url(name).
  void result(std::string_view name, Reply reply) { on("GET", result_route(name), std::move(reply)); }
  // A small PNG picture, an HTML error page, and a picture whose body stops
  // after a few bytes for `stall`.
  static Reply png_picture();
  static Reply html_not_found();
  static Reply stalled_picture(std::chrono::milliseconds stall);
  // The bytes png_picture() sends.
  static std::string png_bytes();
};

// A fake caricature service on 127.0.0.1 under "/api/caricature": the
// stores' bundle configuration at GET "/bundle-config".
class FakeCaricatureService : public FakePeer {
 public:
  static constexpr std::string_view kBundle = "/bundle-config";

  FakeCaricatureService() : FakePeer("/api/caricature") {}

  void bundle(Reply reply) { on("GET", std::string(kBundle), std::move(reply)); }
  // The raw query texts of the bundle requests, in order.
  std::vector<std::string> bundle_queries() const;
};

}  // namespace lumivista::test
