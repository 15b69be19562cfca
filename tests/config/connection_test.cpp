/*
 * Checks how a Connection is read from JSON and written back. The JSON goes through
 * read_connection, which also refuses text left after the value, and the tests compare either the
 * resulting variant or the full error text. The `kind` member picks the variant, and the remaining
 * members are judged against that variant's own fields. The round trip feeds each variant's
 * written text back in twice, once in the writer's key order and once with sorted keys. The last
 * test covers the positional array form and enums given as single-key objects.
 */
#include <gtest/gtest.h>

#include "common/json_reader.hpp"
#include "printer/profile.hpp"

namespace lumivista {
namespace {

Result<Connection> read_connection(std::string_view text) {
  JsonReader reader(text);
  auto c = Connection::read(reader);
  if (c) {
    // Runs only after a good read, so the error of a failed read is kept and not replaced by a
    // complaint about leftover text.
    if (auto s = reader.finish(); !s) return fail(s.error());
  }
  return c;
}

// The columns show when a fault is found. A bad tag is placed at the tag itself: `{"kind":2}`
// fails at column 9, on the 2. A bad field is placed at the object's closing brace: port 70000
// ends at column 30, but the error says 31. That same case has no `host` either, so a bad value is
// reported before a missing field.
TEST(Connection, FailuresNameTheFaultAndItsPlace) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"("x")", "invalid type: string \"x\", expected internally tagged enum Connection at line 1 column 3"},
      {R"(null)", "invalid type: null, expected internally tagged enum Connection at line 1 column 4"},
      {R"({"printer_name":"P"})", "missing field `kind` at line 1 column 20"},
      {R"({"kind":"win_spooler","kind":"win_spooler"})", "duplicate field `kind` at line 1 column 28"},
      {R"({"kind":2})", "invalid type: integer `2`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"Serial"})",
       "unknown variant `Serial`, expected one of `serial`, `network`, `usb`, `bluetooth`, `win_spooler`, "
       "`win_system` at line 1 column 16"},
      {R"({"kind":"win_spooler"})", "missing field `printer_name` at line 1 column 22"},
      {R"({"kind":"network","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 31"},
      {R"({"kind":"network","host":"h"})", "missing field `port` at line 1 column 29"},
      {R"({"kind":"network","host":"h","port":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 42"},
      {R"({"kind":"network","host":"h","port":"80"})",
       "invalid type: string \"80\", expected u16 at line 1 column 41"},
      {R"({"kind":"serial","com_port":"COM1","baud_rate":9600.0,"data_bits":8,"parity":"none","stop_bits":1,"flow_control":"none"})",
       "invalid type: floating point `9600.0`, expected u32 at line 1 column 120"},
      {R"({"kind":"serial","com_port":"COM1","baud_rate":4294967296,"data_bits":8,"parity":"none","stop_bits":1,"flow_control":"none"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 124"},
      {R"({"kind":"serial","com_port":"COM1","baud_rate":9600,"data_bits":-1,"parity":"none","stop_bits":1,"flow_control":"none"})",
       "invalid value: integer `-1`, expected u8 at line 1 column 119"},
      {R"({"kind":"serial","com_port":"COM1","baud_rate":9600,"data_bits":8,"flow_control":"none"})",
       "missing field `parity` at line 1 column 88"},
      {R"({"kind":"serial","com_port":"COM1","baud_rate":9600,"data_bits":8,"parity":0,"stop_bits":1,"flow_control":"none"})",
       "invalid type: integer `0`, expected string or map at line 1 column 113"},
      {R"({"kind":"serial","com_port":"COM1","baud_rate":9600,"data_bits":8,"parity":"odd","stop_bits":1,"flow_control":"Hardware"})",
       "unknown variant `Hardware`, expected one of `none`, `hardware`, `software` at line 1 column 121"},
      {R"({"kind":"win_system","printer_name":5})", "invalid type: integer `5`, expected a string at line 1 column 38"},
      {"{\n  \"kind\": \"usb\",\n  \"vendor_id\": 1\n}", "missing field `product_id` at line 4 column 1"},
  };
  for (const auto& c : cases) {
    auto r = read_connection(c.json);
    // Stops the test at the first text that reads successfully, before error() is asked of a good
    // result.
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().to_string(), c.error) << c.json;
  }
}

TEST(Connection, TagMayStandAnywhereAndUnknownMembersAreIgnored) {
  auto a = read_connection(R"({"printer_name":"Label","kind":"win_spooler"})");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->value, (Connection{Connection::WinSpooler{"Label"}}.value));
  // `Kind` differs from `kind` in case, so it counts as an unknown member: neither a duplicate tag
  // nor a wrong type, although its value is 3.
  auto b = read_connection(R"({"kind":"win_system","note":{"x":[1]},"Kind":3,"printer_name":"P"})");
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_TRUE(b->get<Connection::WinSystem>());
  // 4294967295 is the largest u32; one more is refused in the failure table above.
  auto c = read_connection(R"({"kind":"serial","com_port":"COM3","baud_rate":4294967295,"data_bits":8,)"
                           R"("parity":"odd","stop_bits":2,"flow_control":"software"})");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->get<Connection::Serial>()->parity, Parity::Odd);
  EXPECT_EQ(c->get<Connection::Serial>()->baud_rate, 4294967295u);
}

TEST(Connection, RoundTripsThroughBothWrittenForms) {
  std::vector<Connection> all = {
      {Connection::Serial{"COM1", 115200, 8, Parity::Even, 1, FlowControl::Hardware}},
      {Connection::Network{"10.0.0.5", 9100}},
      {Connection::Usb{0x1234, 0x5678}},
      {Connection::Bluetooth{"00:11"}},
      {Connection::WinSpooler{"A \"quoted\" name"}},
      {Connection::WinSystem{"프린터"}},
  };
  for (const auto& c : all) {
    auto direct = read_connection(c.to_json().dump());
    ASSERT_TRUE(direct) << direct.error().to_string();
    EXPECT_EQ(*direct, c);
    // nlohmann::json keeps object keys sorted, so the tag moves away from the front: a network
    // connection becomes host, kind, port.
    nlohmann::json sorted = nlohmann::json::parse(c.to_json().dump());
    auto generic = read_connection(sorted.dump());
    ASSERT_TRUE(generic);
    EXPECT_EQ(*generic, c);
  }
  // The ids are written in decimal: 0x1234 is 4660 and 0x5678 is 22136.
  EXPECT_EQ(all[2].to_json().dump(), R"({"kind":"usb","vendor_id":4660,"product_id":22136})");
  EXPECT_EQ(nlohmann::json::parse(all[0].to_json().dump()).dump(),
            R"({"baud_rate":115200,"com_port":"COM1","data_bits":8,"flow_control":"hardware","kind":"serial",)"
            R"("parity":"even","stop_bits":1})");
}

TEST(Connection, ArrayAndSingleKeyObjectForms) {
  auto a = read_connection(R"(["network","host",9100])");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->get<Connection::Network>()->port, 9100);
  // The length in the error leaves out the tag: one field is given where the network variant has
  // two.
  auto short_form = read_connection(R"(["network","host"])");
  ASSERT_FALSE(short_form);
  EXPECT_EQ(short_form.error().to_string(),
            "invalid length 1, expected struct variant Connection::Network with 2 elements at line 1 column 18");
  EXPECT_EQ(read_connection("[]").error().to_string(), "missing field `kind` at line 1 column 2");
  // An enum may also be an object whose single key names the value, with either null or an empty
  // object as its content.
  auto p = read_connection(R"({"kind":"serial","com_port":"C","baud_rate":1,"data_bits":8,"parity":{"odd":null},)"
                           R"("stop_bits":1,"flow_control":{"none":{}}})");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->get<Connection::Serial>()->parity, Parity::Odd);
}

}  // namespace
}  // namespace lumivista
