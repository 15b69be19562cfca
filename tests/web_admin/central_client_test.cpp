// The central server's requests against the fake: bodies with sorted keys,
// outside text encoded into the address, answers read whatever their status.
#include <gtest/gtest.h>

#include "fakes/fake_central_server.hpp"
#include "web_admin/central_client.hpp"

namespace lumivista::web_admin {
namespace {

using lumivista::test::FakeCentralServer;
using lumivista::test::Reply;

TEST(CentralClient, RequestsAndTheirAnswers) {
  FakeCentralServer server;
  CentralClient central;
  central.base_url = server.base_url();
  // The 404 is deliberate: request_setup must still hand back the parsed body, so the status alone
  // is no error.
  server.on("POST", "/api/device/setup", Reply::json(404, R"({"success":true})"));
  server.on("GET", "/api/device/setup", Reply::json(200, R"({"success":true,"setup":{"location":"s1"}})"));
  server.stores_list_reply(Reply::json(200, R"({"stores":[]})"));
  server.location_reply("매장 1&2", Reply::json(200, R"({"success":true,"albums":[]})"));
  // Neither the 500 nor the non-JSON body keeps report_session from returning true below.
  server.on("POST", "/api/kiosk/session", Reply::text(500, "ignored"));

  EXPECT_EQ(central.request_setup("dev 1", "store-1").value(), nlohmann::json({{"success", true}}));
  EXPECT_EQ(central.setup_status("dev 1&x=2").value()["setup"]["location"], "s1");
  EXPECT_EQ(central.public_stores().value(), nlohmann::json::parse(R"({"stores":[]})"));
  EXPECT_TRUE(central.store("location", "매장 1&2").value()["success"]);
  http::Client shared;
  EXPECT_TRUE(central.report_session(shared, {"dev", "https://img/1.png", "store", "sess", "cartoon", "만화"}));

  auto setup = server.requests("POST", "/api/device/setup");
  ASSERT_EQ(setup.size(), 1u);
  // Compared as raw text, so key order counts as well as content. The second argument, "store-1",
  // appears twice: inside device_info and at the top level.
  EXPECT_EQ(setup[0].body,
            R"({"device_id":"dev 1","device_info":{"location":"store-1","model":"Windows","version":"0.2.1"},)"
            R"("location":"store-1"})");
  // Left unescaped, the & in "dev 1&x=2" would end device_id and start a second parameter, x.
  EXPECT_EQ(server.requests("GET", "/api/device/setup")[0].query, "device_id=dev%201%26x%3D2");
  // The empty query comes from public_stores, the other from store. Each Hangul syllable is three
  // UTF-8 bytes, so 매 becomes %EB%A7%A4.
  EXPECT_EQ(server.stores_queries(), (std::vector<std::string>{"", "location=%EB%A7%A4%EC%9E%A5%201%262"}));
  EXPECT_EQ(server.requests("POST", "/api/kiosk/session")[0].body,
            R"({"device_id":"dev","image_url":"https://img/1.png","location":"store","session_id":"sess",)"
            R"("style_id":"cartoon","style_name":"만화"})");

  // Only a JSON body counts.
  server.on("GET", "/api/device/setup", Reply::text(200, "<html>"));
  // The status is 200 this time, so only the unparsable body can cause the error.
  auto bad = central.setup_status("d");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "error decoding response body");
}

}  // namespace
}  // namespace lumivista::web_admin
