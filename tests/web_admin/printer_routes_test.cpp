// The printer and process routes against a running server: the profile
// body's refusals and checks in their order, the store changes and their
// rollback, the fallback store, the operator's printer choice with its
// restart of the printer service, the process list and stop/restart, and the
// test print's answers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "config/operator_pin.hpp"
#include "printer/store.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "web_admin/handlers.hpp"
#include "web_admin/running_server.hpp"
#include "web_admin/stub_programs.hpp"

namespace lumivista::web_admin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumivista::test::RawResponse;
using lumivista::test::ScopedEnv;
using lumivista::test::TempDir;
using test::RawConnection;
using test::RunningServer;
using test::StubBin;

// Sends raw HTTP to a server started by the fixture and compares up to three views of the result:
// the reply, printers.json as read back from disk, and the captured log. A test that needs certain
// profiles writes them first, then calls start(), which logs in and keeps the token that call()
// adds to its requests. The list of watched processes is shared with the server, so a stop or
// restart asked for over HTTP acts on stub programs whose starts the test can count and look up by
// pid.
const std::string kJson = "Content-Type: application/json\r\n";
// The server's start adds a profile under this id when the store has none, so expected counts
// often include one profile the test did not write. A store that already holds it gets no second
// one.
const std::string kBuiltin = "builtin-bixolon-srp350iii";

// Writes the request by hand on a connection of its own, so a wrong content type or broken JSON
// goes out exactly as given. Content-Length follows headers directly, so headers must be empty or
// end in CRLF. When read_reply gives nothing within its 10 s, the caller gets a
// default-constructed RawResponse.
RawResponse send(int port, const std::string& method, const std::string& target, const std::string& headers = "",
                 const std::string& body = "") {
  RawConnection c(port);
  c.send(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Length: {}\r\n\r\n{}", method, target, headers,
                     body.size(), body));
  auto r = c.read_reply(10s);
  return r ? *r : RawResponse{};
}

// The text of extra goes in just before the closing brace, so it has to begin with a comma. The id
// is pasted in without escaping; ids with a backslash or a newline are set on the parsed object
// instead. The exact text matters, because expected replies name columns in it: with id "x" it is
// 206 bytes long, the three Korean letters counting 3 bytes each.
std::string serial_profile(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id +
         R"(","name":"영수증","model":"generic_escpos","connection":{"kind":"serial","com_port":"COM3",)"
         R"("baud_rate":115200,"data_bits":8,"parity":"none","stop_bits":1,"flow_control":"none"},"print_width":576)" +
         extra + "}";
}

// The same settings as the connection in serial_profile, as a typed value for profiles written
// straight to the store.
Connection serial_connection() {
  return {Connection::Serial{"COM3", 115200, 8, Parity::None, 1, FlowControl::None}};
}

// Sets only what its parameters give and leaves the rest as PrinterProfile::create makes it. That
// includes a print width of 0, which TestPrintAnswers relies on.
PrinterProfile stored_profile(std::string id, Connection connection, bool enabled = true) {
  PrinterProfile p = PrinterProfile::create(std::move(id), "저장됨", PrinterModel::WindowsGeneric, std::move(connection));
  p.enabled = enabled;
  return p;
}

// A data folder of the test's own, a PIN, and the stub programs the
// administration service watches.
class PrinterRoutes : public ::testing::Test {
 protected:
  // The PIN has to be stored before start(), which logs in with the same digits. The fetcher goes
  // in before the printer: tests take the printer as items[1], and the process list is answered in
  // this order.
  void SetUp() override {
    ASSERT_TRUE(set_operator_pin("2468"));
    bin.add("lumivista-printer.exe");
    bin.add("lumivista-fetcher.exe");
    processes->items.emplace_back(bin.path(), "fetcher");
    processes->items.emplace_back(bin.path(), "printer");
  }

  // Replaces the whole file. Call it before start(), because the server then works from its own
  // copy in memory, as AFailedSaveTakesTheChangeBack shows by listing profiles whose file is gone.
  void write_store(std::vector<PrinterProfile> profiles) {
    PrinterStore store{printers_json_path(), {std::move(profiles)}};
    ASSERT_TRUE(store.save());
  }
  // Loads the file anew at each call, so it shows what was saved and not what the server holds in
  // memory. A file that cannot be loaded fails the test and gives an empty list.
  std::vector<PrinterProfile> file_profiles() {
    auto store = PrinterStore::load(printers_json_path());
    EXPECT_TRUE(store) << store.error().full();
    return store ? store->data.printers : std::vector<PrinterProfile>{};
  }

  // Creates the server, so port(), call() and listed() may be used only after it. The token from
  // the login is kept as a complete header line with its CRLF, ready to be put in front of other
  // headers.
  void start() {
    server = std::make_unique<RunningServer>(processes);
    ASSERT_TRUE(server->listening());
    auto r = send(port(), "POST", "/api/auth", kJson, R"({"pin":"2468"})");
    auto reply = nlohmann::json::parse(r.body);
    ASSERT_EQ(reply["ok"], true) << r.body;
    auth = "X-Auth-Token: " + reply["token"].get<std::string>() + "\r\n";
  }
  int port() const { return server->port(); }
  // The token is sent whatever headers the caller passes; passing headers replaces only the JSON
  // content type. Tests of requests without a login use send() directly.
  RawResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                   const std::string& headers = kJson) {
    return send(port(), method, target, auth + headers, body);
  }
  std::vector<std::string> file_ids() {
    std::vector<std::string> ids;
    for (const auto& p : file_profiles()) ids.push_back(p.id);
    return ids;
  }
  // The server's own view of the profiles, the counterpart of file_profiles(). The two differ when
  // a save failed or when the file could not be read.
  nlohmann::json listed() { return nlohmann::json::parse(call("GET", "/api/printers").body)["printers"]; }

  // Members are built in this order and destroyed in reverse. The folder therefore exists before
  // the two variables point to it, and the server is gone before the variables and the folder are.
  TempDir data{"lv-printer-routes"};
  ScopedEnv program_data{"ProgramData", data.path().c_str()};
  ScopedEnv tmpdir{"TMPDIR", data.path().c_str()};
  StubBin bin;
  WatchedProcesses processes = std::make_shared<WatchedProcessList>();
  std::unique_ptr<RunningServer> server;
  std::string auth;
  log::Capture logs;
};

TEST_F(PrinterRoutes, CreateAnswersInTheOrderOfItsChecks) {
  start();
  auto created = call("POST", "/api/printers", serial_profile("receipt", R"(,"builtin":true,"extra":[1,{}])"));
  // The body asks for builtin true and carries an unknown key. The profile is created all the
  // same, but as an ordinary one, and the extra key appears nowhere in the reply.
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body,
            R"({"ok":true,"printer":{"accepted_paper_types":null,"builtin":false,"connection":{"baud_rate":115200,)"
            R"("com_port":"COM3","data_bits":8,"flow_control":"none","kind":"serial","parity":"none","stop_bits":1},)"
            R"("enabled":true,"id":"receipt","model":"generic_escpos","name":"영수증","print_height":0,"print_width":576}})");
  // The server's start added the built-in receipt printer of config.toml's [bixolon] port.
  ASSERT_EQ(file_ids(), (std::vector<std::string>{kBuiltin, "receipt"}));
  EXPECT_FALSE(file_profiles()[1].builtin);
  EXPECT_TRUE(logs.contains("프린터 추가: receipt"));

  // Replies are compared as whole text, so a change in key order, spacing or wording fails a row.
  struct Case {
    std::string headers, body;
    int status;
    std::string reply;
  };
  // The columns in these messages count bytes from 1 and mark where reading stopped. In
  // {"id":"a","id":"b"} the second key ends at byte 14, so the duplicate is reported there.
  const std::string bad = "Failed to deserialize the JSON body into the target type: ";
  // Unreadable JSON answers 400, readable JSON of the wrong shape 422, and a profile that breaks a
  // rule 400 with an error object. For port 70000 the column is 101, the closing brace of the
  // connection, though the number itself ends at 100. After serial_profile("x"), 206 bytes long,
  // the stray x of " x" is byte 208.
  const Case cases[] = {
      // Validation comes before the id lookup.
      {kJson, R"({"id":"receipt","name":"  ","model":"generic_escpos","connection":{"kind":"usb","vendor_id":1,)"
              R"("product_id":2},"print_width":1})",
       400, R"({"error":"name 은 필수입니다","ok":false})"},
      {kJson, serial_profile("receipt"), 409, R"({"error":"id 'receipt' 이미 존재","ok":false})"},
      {"Content-Type: text/plain\r\n", serial_profile("other"), 415,
       "Expected request with `Content-Type: application/json`"},
      {kJson, R"({"id":"x",})", 400, "Failed to parse the request body as JSON: trailing comma at line 1 column 11"},
      {kJson, serial_profile("x") + " x", 400, "Failed to parse the request body as JSON: trailing characters at line 1 column 208"},
      {kJson, R"({"id":"a","id":"b"})", 422, bad + "duplicate field `id` at line 1 column 14"},
      {kJson, R"({"id":"n","name":"n","model":"generic_escpos","connection":{"kind":"network","host":"h","port":70000},"print_width":1})",
       422, bad + "invalid value: integer `70000`, expected u16 at line 1 column 101"},
      {kJson, serial_profile("h", R"(,"print_height":null)"), 422,
       bad + "invalid type: null, expected u32 at line 1 column 225"},
      {kJson, R"({"id":"m","name":"m","model":"zebra_zd999","connection":{"kind":"usb","vendor_id":1,"product_id":2},"print_width":1})",
       422, bad + "unknown variant `zebra_zd999`, expected one of `bixolon_spp_r200`, `bixolon_srp350iii`, "
                  "`bixolon_slp_dx423`, `zebra_zd230`, `generic_escpos`, `windows_generic`, `dnp_ds620` at line 1 column 42"},
      {kJson, R"(["short","n","generic_escpos"])", 422,
       bad + "invalid length 3, expected struct PrinterProfile with 11 elements at line 1 column 30"},
      // Names that could reach a command line, and ports that are no COM port.
      {kJson, R"({"id":"w","name":"w","model":"windows_generic","connection":{"kind":"win_system","printer_name":"-Verb"},"print_width":1})",
       400, R"J({"error":"win_system.printer_name: 프린터 이름을 명령에 넣을 수 없음 (맨 앞의 '-' 또는 제어 문자)","ok":false})J"},
      {kJson, R"({"id":"s","name":"s","model":"zebra_zd230","connection":{"kind":"win_spooler","printer_name":"a\u0007b"},"print_width":1})",
       400, R"J({"error":"win_spooler.printer_name: 프린터 이름을 명령에 넣을 수 없음 (맨 앞의 '-' 또는 제어 문자)","ok":false})J"},
      {kJson, R"({"id":"t","name":"t","model":"windows_generic","connection":{"kind":"win_system","printer_name":"\t"},"print_width":1})",
       400, R"J({"error":"win_system.printer_name 필수 (/api/windows-printers 로 목록 확인)","ok":false})J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = call("POST", "/api/printers", c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // Still the built-in profile and "receipt": none of the refused bodies left anything in the
  // file.
  EXPECT_EQ(file_profiles().size(), 2u);

  // The array form, by position; missing trailing values take their defaults.
  auto array = call("POST", "/api/printers",
                    R"(["label","라벨","zebra_zd230",{"kind":"win_spooler","printer_name":"ZD230"},false,800])");
  EXPECT_EQ(array.status, 201) << array.body;
  auto file = file_profiles();
  ASSERT_EQ(file.size(), 3u);
  EXPECT_EQ(file[2].id, "label");
  // The fifth element of the array is enabled, so the false sent there arrives here.
  EXPECT_FALSE(file[2].enabled);
  EXPECT_EQ(file[2].print_height, 0u);
  EXPECT_EQ(listed().size(), 3u);
}

TEST_F(PrinterRoutes, ValidationTable) {
  start();
  struct Case {
    std::string connection, error;
  };
  // Some rows break two rules at once to pin down which is reported. The first has an empty port
  // and a baud rate of 0, and the port is named; the "com2" row has 9 data bits and 3 stop bits,
  // and the data bits are named. That row also shows that a lower-case port name passes, since the
  // check got beyond it.
  const Case cases[] = {
      {R"({"kind":"serial","com_port":"","baud_rate":0,"data_bits":8,"parity":"none","stop_bits":1,"flow_control":"none"})",
       "serial.com_port 필수"},
      {R"({"kind":"serial","com_port":"/dev/ttyS0","baud_rate":9600,"data_bits":8,"parity":"none","stop_bits":1,"flow_control":"none"})",
       "serial.com_port 는 COM1 ~ COM256 형식이어야 합니다"},
      {R"({"kind":"serial","com_port":"COM0","baud_rate":9600,"data_bits":8,"parity":"none","stop_bits":1,"flow_control":"none"})",
       "serial.com_port 는 COM1 ~ COM256 형식이어야 합니다"},
      {R"({"kind":"serial","com_port":"COM2","baud_rate":0,"data_bits":8,"parity":"none","stop_bits":1,"flow_control":"none"})",
       "serial.baud_rate > 0"},
      {R"({"kind":"serial","com_port":"com2","baud_rate":9600,"data_bits":9,"parity":"none","stop_bits":3,"flow_control":"none"})",
       "serial.data_bits 는 7 또는 8"},
      {R"({"kind":"serial","com_port":"COM2","baud_rate":9600,"data_bits":7,"parity":"odd","stop_bits":3,"flow_control":"none"})",
       "serial.stop_bits 는 1 또는 2"},
      {R"({"kind":"network","host":" ","port":9100})", "network.host 필수"},
      {R"({"kind":"network","host":"printer","port":0})", "network.port > 0"},
      {R"({"kind":"win_spooler","printer_name":""})", "win_spooler.printer_name 필수 (예: 'BIXOLON SLP-DX423 - BPL-Z')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection);
    auto r = call("POST", "/api/printers",
                  R"({"id":"v","name":"v","model":"generic_escpos","print_width":1,"connection":)" + c.connection + "}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(nlohmann::json::parse(r.body)["error"], c.error);
  }
  // Texts are kept as sent; USB ids of 0 pass.
  auto spaced = call("POST", "/api/printers",
                     R"({"id":" a ","name":"n","model":"generic_escpos","print_width":1,)"
                     R"("connection":{"kind":"usb","vendor_id":0,"product_id":0}})");
  // The id keeps its surrounding spaces, while the next request shows that an id of spaces alone
  // counts as missing. Blankness is judged without the spaces, but the text is stored with them.
  EXPECT_EQ(spaced.status, 201);
  EXPECT_EQ(call("POST", "/api/printers", R"({"id":"   ","name":"n","model":"generic_escpos","print_width":1,)"
                                          R"("connection":{"kind":"usb","vendor_id":0,"product_id":0}})")
                .body,
            R"({"error":"id 는 필수입니다","ok":false})");
  // The file holds only the built-in profile and " a ", so none of the rows above was stored.
  EXPECT_EQ(file_ids(), (std::vector<std::string>{kBuiltin, " a "}));
}

// The printer service names files after a profile's id: an id that cannot
// be one file name is refused, by POST and by PUT, and nothing is stored.
TEST_F(PrinterRoutes, IdsThatCannotNameAFileAreRefused) {
  write_store({stored_profile("office", {Connection::WinSystem{"Office"}})});
  start();
  // Gives the raw bytes of the file, so even a rewrite that kept the same profiles but changed
  // their form would be noticed.
  auto read_file = [] {
    std::ifstream in(printers_json_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Taken after start(), because the start itself adds the built-in profile to the file.
  const std::string before = read_file();
  ASSERT_FALSE(before.empty());
  const std::string refused =
      R"J({"error":"id 는 파일 이름으로 쓸 수 있어야 합니다 (/, \\, :, 제어 문자 불가, 255바이트 이하)","ok":false})J";
  // The id is needed in two forms: as JSON text for the body, and percent-encoded for the path,
  // where a bare slash would split it into two segments.
  struct Case {
    std::string id;
    std::string in_path;  // the id as PUT's path names it
  };
  // The last row, 256 bytes, is one over the limit; 255 bytes are accepted further down.
  const Case cases[] = {
      {"../../etc/passwd", "..%2F..%2Fetc%2Fpasswd"},
      {"a/b", "a%2Fb"},
      {"a\\b", "a%5Cb"},
      {"C:", "C%3A"},
      {"a\nb", "a%0Ab"},
      {"..", "%2E%2E"},
      {std::string(5000, 'x'), std::string(5000, 'x')},
      {std::string(256, 'x'), std::string(256, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.substr(0, 20));
    // The id is set on the parsed object so that dump() escapes backslashes and newlines; pasted
    // into the text they would make broken JSON or another id.
    auto body = nlohmann::json::parse(serial_profile("x"));
    body["id"] = c.id;
    auto created = call("POST", "/api/printers", body.dump());
    EXPECT_EQ(created.status, 400);
    EXPECT_EQ(created.body, refused);
    // No stored profile has any of these ids, so 400 in place of 404 shows that the id is checked
    // before the lookup.
    auto edited = call("PUT", "/api/printers/" + c.in_path, body.dump());
    EXPECT_EQ(edited.status, 400);
    EXPECT_EQ(edited.body, refused);
  }
  EXPECT_EQ(read_file(), before);
  // At the limit, and a blank id still answers as one.
  auto longest = nlohmann::json::parse(serial_profile("x"));
  // Comes after the comparison with the earlier bytes, because this request does add a profile.
  longest["id"] = std::string(255, 'x');
  EXPECT_EQ(call("POST", "/api/printers", longest.dump()).status, 201);
  EXPECT_EQ(call("POST", "/api/printers", serial_profile("   ")).body, R"({"error":"id 는 필수입니다","ok":false})");
}

TEST_F(PrinterRoutes, EditDeleteAndToggleKeepTheBuiltInProfile) {
  // The store already holds the built-in profile, with a model and layout hints of the test's
  // choosing, so that the edits below can show which of them survive.
  PrinterProfile builtin = stored_profile(kBuiltin, serial_connection());
  builtin.model = PrinterModel::BixolonSrp350III;
  builtin.builtin = true;
  builtin.strip_layout = Orientation::Portrait;
  builtin.auto_rotate = false;
  write_store({builtin, stored_profile("office", {Connection::WinSystem{"Office"}}, false)});
  start();

  // These go through send() without a token. "office" exists, so the 401 cannot come from a failed
  // lookup, and the later checks find the profile still there.
  for (auto [method, target] : {std::pair{"PUT", "/api/printers/office"}, {"DELETE", "/api/printers/office"},
                                {"POST", "/api/printers/office/toggle"}}) {
    auto r = send(port(), method, target, kJson, serial_profile("office"));
    EXPECT_EQ(r.status, 401) << method;
    EXPECT_EQ(r.body, "");
  }

  // Deleting is the one change refused here for the built-in profile; editing and toggling it
  // succeed below.
  auto refused = call("DELETE", "/api/printers/builtin-bixolon-srp350iii");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            R"({"error":"'builtin-bixolon-srp350iii' 는 기기 일체형(builtin) 프린터로 삭제할 수 없습니다","ok":false})");
  EXPECT_EQ(file_profiles().size(), 2u);

  // An edit from the page: builtin false, no layout hints, another id.
  auto edited = call("PUT", "/api/printers/builtin-bixolon-srp350iii", serial_profile("someone-else", R"(,"builtin":false)"));
  EXPECT_EQ(edited.status, 200) << edited.body;
  auto reply = nlohmann::json::parse(edited.body);
  // The body said builtin false, id "someone-else" and nothing about strip_layout. The first two
  // are overruled by the stored profile and the path, and the absent hint keeps its stored value.
  EXPECT_EQ(reply["printer"]["builtin"], true);
  EXPECT_EQ(reply["printer"]["strip_layout"], "portrait");
  EXPECT_EQ(reply["printer"]["id"], "builtin-bixolon-srp350iii");
  auto file = file_profiles();
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0].id, "builtin-bixolon-srp350iii");
  EXPECT_TRUE(file[0].builtin);
  EXPECT_EQ(file[0].strip_layout, Orientation::Portrait);
  EXPECT_EQ(file[0].auto_rotate, false);
  // The model, by contrast, is taken from the body: stored as BixolonSrp350III, it is now
  // GenericEscPos.
  EXPECT_EQ(file[0].model, PrinterModel::GenericEscPos);
  // Given as null, the hints go.
  auto cleared = call("PUT", "/api/printers/builtin-bixolon-srp350iii",
                      serial_profile("x", R"(,"strip_layout":null,"auto_rotate":null)"));
  EXPECT_EQ(cleared.status, 200);
  EXPECT_FALSE(file_profiles()[0].strip_layout);
  EXPECT_FALSE(file_profiles()[0].auto_rotate);
  EXPECT_TRUE(file_profiles()[0].builtin);

  // PUT: validation before the lookup, 404 for an unknown id; a body without
  // "enabled" enables the profile.
  EXPECT_EQ(call("PUT", "/api/printers/nobody", serial_profile("x", R"(,"name":"")")).status, 422);
  // A blank name gives 400 although "nobody" does not exist. The request before it got 422 because
  // serial_profile already has a name, so a second one is a duplicate field and the body cannot be
  // read at all.
  EXPECT_EQ(call("PUT", "/api/printers/nobody", R"({"id":"x","name":" ","model":"generic_escpos","print_width":1,)"
                                                 R"("connection":{"kind":"usb","vendor_id":0,"product_id":0}})")
                .status,
            400);
  auto missing = call("PUT", "/api/printers/nobody", serial_profile("x"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"id 'nobody' 없음","ok":false})");
  EXPECT_EQ(call("PUT", "/api/printers/office", serial_profile("office")).status, 200);
  EXPECT_TRUE(file_profiles()[1].enabled);
  EXPECT_FALSE(file_profiles()[1].builtin);

  // Each call flips the stored value. The PUT above had just enabled the profile, so the first
  // toggle gives false and the second true.
  EXPECT_EQ(call("POST", "/api/printers/office/toggle").body, R"({"enabled":false,"ok":true})");
  EXPECT_EQ(call("POST", "/api/printers/office/toggle").body, R"({"enabled":true,"ok":true})");
  EXPECT_TRUE(logs.contains("프린터 [office] enabled → true"));
  EXPECT_EQ(call("POST", "/api/printers/builtin-bixolon-srp350iii/toggle").status, 200);
  // Ids are matched with their letter case: "Office" is not "office".
  EXPECT_EQ(call("POST", "/api/printers/Office/toggle").status, 404);

  EXPECT_EQ(call("DELETE", "/api/printers/nobody").status, 404);
  auto deleted = call("DELETE", "/api/printers/office");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"ok":true})");
  ASSERT_EQ(file_profiles().size(), 1u);
  EXPECT_EQ(listed().size(), 1u);
}

TEST_F(PrinterRoutes, AFailedSaveTakesTheChangeBack) {
  write_store({stored_profile("office", {Connection::WinSystem{"Office"}})});
  // The server has to load the good file before a folder takes its place. It then accepts changes
  // and fails only when it saves them, unlike with a store it could not read.
  start();
  // Even root cannot rename a file over a folder that holds something.
  fs::remove(printers_json_path());
  fs::create_directories(printers_json_path() / "x");
  // One request for each kind of change: add, replace, toggle and remove. Every one reaches the
  // save, gets a 500 and has to be undone in memory.
  for (auto [method, target, body] :
       {std::tuple{"POST", "/api/printers", serial_profile("new")}, {"PUT", "/api/printers/office", serial_profile("o")},
        {"POST", "/api/printers/office/toggle", std::string()}, {"DELETE", "/api/printers/office", std::string()}}) {
    auto r = call(method, target, body);
    EXPECT_EQ(r.status, 500) << method << " " << target;
    EXPECT_EQ(nlohmann::json::parse(r.body)["ok"], false);
  }
  // This route reports the failure with status 200 and ok false, where the profile routes above
  // answer 500.
  auto set = call("POST", "/api/operator/set-printer", R"({"printer_name":"Office"})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(nlohmann::json::parse(set.body)["ok"], false);
  // Comes from the server's memory, the file being gone. No "new" was added, "office" was not
  // deleted, and it is still enabled with its first model, so each of the four changes was undone.
  auto list = listed();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "office");
  EXPECT_EQ(list[0]["enabled"], true);
  EXPECT_EQ(list[0]["model"], "windows_generic");
  EXPECT_EQ(list[1]["id"], kBuiltin);
  // A choice that could not be saved must not restart the printer service.
  EXPECT_FALSE(logs.contains("printer 서비스 재시작 완료"));
}

TEST_F(PrinterRoutes, TheFallbackStoreIsNeverChanged) {
  fs::create_directories(data.path() / "LumiVista");
  // Written before start(), so the server meets an unreadable file when it loads its store.
  lumivista::test::write_file(printers_json_path(), "{ broken");
  start();
  const std::string refusal = R"({"error":"printers.json 을 읽지 못해 변경할 수 없습니다","ok":false})";
  auto created = call("POST", "/api/printers", serial_profile("new"));
  EXPECT_EQ(created.status, 503);
  EXPECT_EQ(created.body, refusal);
  auto set = call("POST", "/api/operator/set-printer", R"({"printer_name":"Office"})");
  // The same refusal text as for the profile routes, but with status 200 in place of 503.
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, refusal);
  // No profile "x" exists, yet the answer is 503 and not 404: the refusal comes before the lookup.
  EXPECT_EQ(call("DELETE", "/api/printers/x").status, 503);
  EXPECT_EQ(lumivista::test::read_file(printers_json_path()), "{ broken");
  // The built-in profile is there in memory only.
  EXPECT_EQ(listed().size(), 1u);
  EXPECT_FALSE(fs::exists(fallback_printers_path()));
}

TEST_F(PrinterRoutes, SetPrinterDisablesCaseVariantsAndRestartsThePrinterService) {
  // Against the later choice "Canon G600", the rows vary the letter case, add a trailing space,
  // use the other connection kind, are already off, or have another name. Only WinSystem profiles
  // whose name is equal apart from ASCII case should be switched off.
  write_store({
      stored_profile("exact", {Connection::WinSystem{"Canon G600"}}),
      stored_profile("upper", {Connection::WinSystem{"CANON g600"}}),
      stored_profile("spaced", {Connection::WinSystem{"Canon G600 "}}),
      stored_profile("spooler", {Connection::WinSpooler{"Canon G600"}}),
      stored_profile("off", {Connection::WinSystem{"canon G600"}}, false),
      stored_profile("korean", {Connection::WinSystem{"캐논 G600"}}),
  });
  {
    // Only the printer stub is started, under the list's mutex because the server will use the
    // same list.
    std::lock_guard l(processes->mutex);
    processes->items[1].start();
  }
  // The first start has to be on record before the choice is made, so that a count of 2 later can
  // only mean the restart.
  ASSERT_TRUE(bin.wait_for_starts("lumivista-printer.exe", 1));
  start();

  // Blank text, a number, a missing key and a body that is no object all get the same answer.
  for (const std::string body : {R"({"printer_name":"  "})", R"({"printer_name":5})", R"({})", R"([1])"}) {
    EXPECT_EQ(call("POST", "/api/operator/set-printer", body).body, R"({"error":"printer_name 필수","ok":false})");
  }
  EXPECT_EQ(call("POST", "/api/operator/set-printer", R"({"printer_name":"-Verb"})").body,
            R"J({"error":"printer_name: 프린터 이름을 명령에 넣을 수 없음 (맨 앞의 '-' 또는 제어 문자)","ok":false})J");
  // The six profiles written above and the built-in one; the refused requests added none.
  EXPECT_EQ(file_profiles().size(), 7u);

  auto r = call("POST", "/api/operator/set-printer", R"({"printer_name":"Canon G600"})");
  EXPECT_EQ(r.body, R"({"ok":true})");
  auto file = file_profiles();
  ASSERT_EQ(file.size(), 8u);
  std::map<std::string, bool> enabled;
  for (const auto& p : file) enabled[p.id] = p.enabled;
  // "spaced" stays on because its trailing space makes it another name, and "spooler" because its
  // connection is of another kind. The chosen printer gets a new profile under a fixed id and does
  // not reuse "exact", which is switched off although its name is identical.
  EXPECT_EQ(enabled, (std::map<std::string, bool>{{"exact", false}, {"upper", false}, {"spaced", true},
                                                   {"spooler", true}, {"off", false}, {"korean", true},
                                                   {kBuiltin, false}, {"win-system-server-set", true}}));
  const PrinterProfile& chosen = file.back();
  EXPECT_EQ(chosen.id, "win-system-server-set");
  EXPECT_EQ(chosen.name, "Canon G600");
  EXPECT_EQ(chosen.model, PrinterModel::WindowsGeneric);
  EXPECT_EQ(chosen.connection, (Connection{Connection::WinSystem{"Canon G600"}}));
  EXPECT_EQ(chosen.print_width, 0u);
  EXPECT_FALSE(chosen.accepted_paper_types);
  // "off" is logged as well, although it was disabled before the request.
  for (const char* id : {"exact", "upper", "off"}) {
    EXPECT_TRUE(logs.contains(std::string("중복 프린터 프로파일 비활성화: ") + id)) << id;
  }
  EXPECT_FALSE(logs.contains("중복 프린터 프로파일 비활성화: spaced"));
  EXPECT_TRUE(logs.contains("운영자: 프린터 설정 \"Canon G600\" — printer 서비스 재시작"));

  // The answer came first; the watched printer service is replaced after it.
  ASSERT_TRUE(bin.wait_for_starts("lumivista-printer.exe", 2, 5s));
  // The log line is waited for, since the restart goes on after the answer has been sent.
  EXPECT_TRUE(lumivista::test::eventually([&] { return logs.contains("printer 서비스 재시작 완료"); }, 5s));

  // A second choice replaces the profile whole, in its place.
  ASSERT_EQ(call("POST", "/api/operator/set-printer", R"({"printer_name":"  Office  "})").body, R"({"ok":true})");
  file = file_profiles();
  ASSERT_EQ(file.size(), 8u);
  // The name is stored with its surrounding spaces; as with ids, only a name that is blank
  // throughout is refused.
  EXPECT_EQ(file.back().name, "  Office  ");
  ASSERT_TRUE(bin.wait_for_starts("lumivista-printer.exe", 3, 5s));
}

TEST_F(PrinterRoutes, ProcessListStopAndRestart) {
  {
    std::lock_guard l(processes->mutex);
    for (auto& e : processes->items) e.ensure_running();
  }
  // Makes sure the stub has recorded its pid, which starts().at(0) reads below.
  ASSERT_TRUE(bin.wait_for_starts("lumivista-printer.exe", 1));
  start();
  // Sent without a token: the list can be read without a login, while stopping a process below
  // answers 401.
  auto list = send(port(), "GET", "/api/processes");
  EXPECT_EQ(list.body, R"({"processes":[{"name":"fetcher","running":true},{"name":"printer","running":true}]})");

  // Names are matched with their letter case, so "Printer" is as unknown as "spooler".
  EXPECT_EQ(call("POST", "/api/processes/Printer/stop").body, R"({"error":"지원하지 않는 프로세스","ok":false})");
  EXPECT_EQ(call("POST", "/api/processes/spooler/restart").body, R"({"error":"지원하지 않는 프로세스","ok":false})");
  EXPECT_EQ(send(port(), "POST", "/api/processes/printer/stop").status, 401);

  const pid_t first = bin.starts("lumivista-printer.exe").at(0);
  EXPECT_EQ(call("POST", "/api/processes/printer/stop").body, R"({"ok":true})");
  // Checked at once, without waiting: when the stop is answered, the process has already ended.
  EXPECT_FALSE(bin.runs_stub(first, "lumivista-printer.exe"));
  EXPECT_TRUE(logs.contains("운영자: printer 종료"));
  EXPECT_EQ(send(port(), "GET", "/api/processes").body,
            R"({"processes":[{"name":"fetcher","running":true},{"name":"printer","running":false}]})");
  // Stopping a process that is not running counts as success.
  EXPECT_EQ(call("POST", "/api/processes/printer/stop").body, R"({"ok":true})");

  // The process is stopped at this point, so a restart also has to start one that is not running.
  // The second recorded pid differs from the first, which shows a new process.
  EXPECT_EQ(call("POST", "/api/processes/printer/restart").body, R"({"ok":true})");
  ASSERT_TRUE(bin.wait_for_starts("lumivista-printer.exe", 2));
  EXPECT_NE(bin.starts("lumivista-printer.exe").at(1), first);
  EXPECT_TRUE(logs.contains("운영자: printer 재시작"));
}

TEST_F(PrinterRoutes, TestPrintAnswers) {
  // This profile has print width 0 as well, yet its row expects the answer about connection kinds,
  // so the kind is checked before the width.
  PrinterProfile network = stored_profile("net", {Connection::Network{"127.0.0.1", 9100}});
  network.model = PrinterModel::GenericEscPos;
  // WinSystem is a supported kind, so this profile gets past that check and is stopped by its
  // width of 0.
  PrinterProfile zero = stored_profile("zero", {Connection::WinSystem{"Office"}});
  write_store({network, zero});
  start();
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/api/printers/nobody/test", 404, R"({"error":"id 'nobody' 없음","ok":false})"},
      {"/api/printers/NET/test", 404, R"({"error":"id 'NET' 없음","ok":false})"},
      {"/api/printers/net/test", 400,
       R"J({"error":"테스트 인쇄 지원: Serial / WinSpooler(DX423, ZD230) / WinSystem(Windows 일반, DS620)","ok":false})J"},
      {"/api/printers/zero/test", 500, R"({"error":"테스트 인쇄 불가: print_width 0","ok":false})"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(send(port(), "POST", "/api/printers/net/test").status, 401);
}

// answer_test_print takes the job as a callable, so its three outcomes are checked without a
// server or a printer. A value becomes the message of a 200, and an error becomes a 500 with its
// text unchanged.
TEST(TestPrintReply, OutcomesOfTheJob) {
  auto ok = answer_test_print([] { return Result<std::string>("1 매 인쇄 완료"); });
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"message":"1 매 인쇄 완료","ok":true})");
  auto failed = answer_test_print([]() -> Result<std::string> { return fail("인쇄 실패: COM 포트"); });
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"인쇄 실패: COM 포트","ok":false})");
  // An exception from the job is caught and answered as a 500, with "join error: " in front of its
  // text to set it apart from an error the job returned.
  auto thrown = answer_test_print([]() -> Result<std::string> { throw std::runtime_error("task panicked"); });
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, R"({"error":"join error: task panicked","ok":false})");
}

}  // namespace
}  // namespace lumivista::web_admin
