#include "fakes/fake_style_service.hpp"

#include <nlohmann/json.hpp>

namespace lumivista::test {

Reply FakeStyleService::key(std::string_view key) {
  return Reply::json(200, nlohmann::json{{"data", {{"api_key", key}}}}.dump());
}

Reply FakeStyleService::ticket(std::string_view label) {
  return Reply::json(200, nlohmann::json{{"data", {{"ticket_no", label}}}}.dump());
}

Reply FakeStyleService::styles(std::string_view styles_json) {
  return Reply::json(200, R"({"data":{"styles":)" + std::string(styles_json) + "}}");
}

std::vector<std::string> FakeCaricatureService::bundle_queries() const {
  std::vector<std::string> out;
  for (const auto& r : requests("GET", kBundle)) out.push_back(r.query);
  return out;
}

}  // namespace lumivista::test
