// A fake style service on 127.0.0.1 under "/api/v1/ipp": key registration,
// the style list, ticket reservation and the error log, each answering
// 404 until a test scripts it (the builders below give the usual answers).
// Later style work (generate-and-print and its status) is scripted on the
// same object with script()/on().
#pragma once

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

  FakeStyleService() : FakePeer("/api/v1/ipp") {}

  // {"data":{"api_key":key}}
  static Reply key(std::string_view key);
  // {"data":{"ticket_no":label}}
  static Reply ticket(std::string_view label);
  // {"data":{"styles":<styles_json>}}
  static Reply styles(std::string_view styles_json);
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
