// The bytes each stored record is written as, in every form it has, with each
// optional member absent, null and present in the text it was read from: the
// files other programs (and older versions) read must not change by a byte
// when the writers change.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "album_cache/cache.hpp"
#include "common/json_write.hpp"
#include "config/display_settings.hpp"
#include "print_queue/queue.hpp"
#include "printer/profile.hpp"
#include "updater/journal.hpp"

namespace lumivista {
namespace {

// A failed write shows as this text.
constexpr const char* kFails = "<fails>";

// Lets a case go on after a failed read: the failure is recorded with its full error and a default
// record stands in, so the byte comparison still runs. ADD_FAILURE is used because the fatal
// assertions of GoogleTest need a function returning void. R must be default constructible.
template <class R>
R read_or_fail(Result<R> r) {
  if (!r) ADD_FAILURE() << r.error().full();
  // The result was passed by value, so moving the record out of it takes nothing from the caller.
  return r ? std::move(*r) : R{};
}

// Turns a refused write into the kFails text, so a case can expect the refusal just as it expects
// bytes. Unlike read_or_fail it records no failure itself; an unexpected refusal shows up as a
// mismatch against the expected bytes, without the error's own text.
std::string text_of(Result<std::string> r) { return r ? std::move(*r) : std::string(kFails); }

// One record written in one way, with the exact text it must give. The writing is held as a
// function and not as a finished string, so that it runs inside expect_bytes, where the case's
// name is already on the trace.
struct Case {
  const char* name;
  // std::function lets lambdas with different captures share one vector. Some capture locals of
  // the test by reference, which holds because expect_bytes calls them before it returns.
  std::function<std::string()> write;
  // Compared in full, so indentation, key order and the lack of a final newline all count.
  std::string bytes;
};

// Uses a non-fatal comparison, so one changed record does not hide the cases after it.
void expect_bytes(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Must stand before the write: a read failure recorded by read_or_fail inside c.write() then
    // carries the case's name as well.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write(), c.bytes);
  }
}

// Reads settings and writes them straight back, so the result shows both what the reader filled in
// and how the writer lays it out. If the read fails, the text is that of default settings, next to
// the recorded failure.
std::string settings(std::string_view text) { return read_or_fail(DisplaySettings::parse(text)).to_json_text(); }

// Left without its closing brace on purpose of the cases: each appends either `}` alone or further
// members followed by `}`. The eight members here are the ones the reader insists on.
constexpr const char* kRequiredSettings =
    R"({"mode":"Both","album_code":"A1","layout":"Quad","location":"seoul","pin_hash":"h","api_key":"k",)"
    R"("rotation":"Landscape","slideshow_interval_secs":9)";

// The first two cases expect the same bytes: an unset help_image_filename is written as null
// whether the member was absent or null, so the key is never dropped. All other absent members are
// written with their defaults, such as 60 for sync_interval_secs and true for ap_enabled.
TEST(RecordBytes, DisplaySettings) {
  const std::string required = kRequiredSettings;
  expect_bytes({
      {"optional keys absent", [&] { return settings(required + "}"); },
       "{\n  \"mode\": \"Both\",\n  \"album_code\": \"A1\",\n  \"layout\": \"Quad\",\n  \"location\": \"seoul\",\n"
       "  \"pin_hash\": \"h\",\n  \"api_key\": \"k\",\n  \"rotation\": \"Landscape\",\n"
       "  \"slideshow_interval_secs\": 9,\n  \"qr_mode\": \"Album\",\n  \"wifi_ssid\": \"\",\n"
       "  \"wifi_password\": \"\",\n  \"ap_password\": \"\",\n  \"ap_enabled\": true,\n"
       "  \"sync_interval_secs\": 60,\n  \"device_id\": \"\",\n  \"location_id\": \"\",\n  \"display_name\": \"\",\n"
       "  \"help_image_filename\": null,\n  \"print_mode\": \"Race\",\n  \"display_mode\": \"Slideshow\",\n"
       "  \"webview_url\": \"\",\n  \"kiosk_resize_photo\": false,\n  \"kiosk_album_location\": \"\"\n}"},
      {"help image null", [&] { return settings(required + R"(,"help_image_filename":null})"); },
       "{\n  \"mode\": \"Both\",\n  \"album_code\": \"A1\",\n  \"layout\": \"Quad\",\n  \"location\": \"seoul\",\n"
       "  \"pin_hash\": \"h\",\n  \"api_key\": \"k\",\n  \"rotation\": \"Landscape\",\n"
       "  \"slideshow_interval_secs\": 9,\n  \"qr_mode\": \"Album\",\n  \"wifi_ssid\": \"\",\n"
       "  \"wifi_password\": \"\",\n  \"ap_password\": \"\",\n  \"ap_enabled\": true,\n"
       "  \"sync_interval_secs\": 60,\n  \"device_id\": \"\",\n  \"location_id\": \"\",\n  \"display_name\": \"\",\n"
       "  \"help_image_filename\": null,\n  \"print_mode\": \"Race\",\n  \"display_mode\": \"Slideshow\",\n"
       "  \"webview_url\": \"\",\n  \"kiosk_resize_photo\": false,\n  \"kiosk_album_location\": \"\"\n}"},
      {"every key given, in another order",
       [] {
         // The members come in reverse order and must leave in the writer's own order, with
         // `unknown` dropped. An interval of 0 is kept and not replaced by the default 5, and
         // 18446744073709551615, the largest 64-bit value, must survive exactly, which a double
         // could not do. The control character U+0001 and the tab are written as escapes, while
         // Korean text stays as plain UTF-8.
         return settings(
             R"({"kiosk_album_location":"L2","kiosk_resize_photo":true,"webview_url":"http://x/?a=1&b=\"2\"",)"
             R"("display_mode":"WebView","print_mode":"WideOnly","help_image_filename":"guide.png",)"
             R"("display_name":"본점","location_id":"loc-1","device_id":"win-k-00000001",)"
             R"("sync_interval_secs":18446744073709551615,"ap_enabled":false,"ap_password":"ap",)"
             R"("wifi_password":"p\\w","wifi_ssid":"net\t1","qr_mode":"Both","slideshow_interval_secs":0,)"
             R"("rotation":"LandscapeFlipped","api_key":"","pin_hash":"pbkdf2$1","location":"서울",)"
             R"("layout":"Caricature","album_code":"앨범 \"1\"\u0001","mode":"Album","unknown":[1]})");
       },
       "{\n  \"mode\": \"Album\",\n  \"album_code\": \"앨범 \\\"1\\\"\\u0001\",\n  \"layout\": \"Caricature\",\n"
       "  \"location\": \"서울\",\n  \"pin_hash\": \"pbkdf2$1\",\n  \"api_key\": \"\",\n"
       "  \"rotation\": \"LandscapeFlipped\",\n  \"slideshow_interval_secs\": 0,\n  \"qr_mode\": \"Both\",\n"
       "  \"wifi_ssid\": \"net\\t1\",\n  \"wifi_password\": \"p\\\\w\",\n  \"ap_password\": \"ap\",\n"
       "  \"ap_enabled\": false,\n  \"sync_interval_secs\": 18446744073709551615,\n"
       "  \"device_id\": \"win-k-00000001\",\n  \"location_id\": \"loc-1\",\n  \"display_name\": \"본점\",\n"
       "  \"help_image_filename\": \"guide.png\",\n  \"print_mode\": \"WideOnly\",\n  \"display_mode\": \"WebView\",\n"
       "  \"webview_url\": \"http://x/?a=1&b=\\\"2\\\"\",\n  \"kiosk_resize_photo\": true,\n"
       "  \"kiosk_album_location\": \"L2\"\n}"},
      {"a text that is not UTF-8 is written replaced",
       [] {
         DisplaySettings s;
         // The byte 0xFF can occur nowhere in UTF-8. It is set on the record directly, and the
         // writer puts U+FFFD in its place, the bytes EF BF BD, and does not fail.
         s.album_code = "a\xff";
         return s.to_json_text();
       },
       "{\n  \"mode\": \"Print\",\n  \"album_code\": \"a\xEF\xBF\xBD\",\n  \"layout\": \"Single\",\n"
       "  \"location\": \"\",\n  \"pin_hash\": \"\",\n  \"api_key\": \"\",\n  \"rotation\": \"Portrait\",\n"
       "  \"slideshow_interval_secs\": 5,\n  \"qr_mode\": \"Album\",\n  \"wifi_ssid\": \"\",\n"
       "  \"wifi_password\": \"\",\n  \"ap_password\": \"\",\n  \"ap_enabled\": true,\n"
       "  \"sync_interval_secs\": 60,\n  \"device_id\": \"\",\n  \"location_id\": \"\",\n  \"display_name\": \"\",\n"
       "  \"help_image_filename\": null,\n  \"print_mode\": \"Race\",\n  \"display_mode\": \"Slideshow\",\n"
       "  \"webview_url\": \"\",\n  \"kiosk_resize_photo\": false,\n  \"kiosk_album_location\": \"\"\n}"},
  });
}

// Pretty and Compact share one member order and differ only in white space; both leave out
// paper_type, printer_tag, paper_size and borderless when unset. Sorted orders the keys by name
// and treats paper_type differently: it is written as null when unset, while the other three are
// still left out. A change to one form must keep that difference.
TEST(RecordBytes, QueueJobInEachForm) {
  // Only these two members are given, so the expected texts also fix the defaults: density 0,
  // copies 1 and empty strings for server_url and device_id.
  constexpr const char* kAbsent = R"({"job_id":"k-1","image_path":"/q/pending/k-1.img"})";
  // The optional members are null here and must be written just as if they were absent. Density 14
  // is the one difference to be seen in the output.
  constexpr const char* kNull =
      R"({"paper_size":null,"borderless":null,"printer_tag":null,"paper_type":null,"density":14,)"
      R"("image_path":"/q/pending/k-1.img","job_id":"k-1"})";
  // Every optional member is set, in an order unlike the written one. `borderless` is false and
  // must still appear, since being set is what counts, not being true. The path holds a quote, a
  // backslash and a line feed once read, so each has to be escaped again on writing. 255 and
  // 4294967295 are the largest 8-bit and 32-bit values.
  constexpr const char* kPresent =
      R"({"job_id":"푸시-1","image_path":"/q/p\"\\x\n.img","density":255,"copies":4294967295,)"
      R"("server_url":"http://h/api","device_id":"dev","paper_type":"large","printer_tag":"t",)"
      R"("borderless":false,"paper_size":"4x6","other":{"x":1}})";
  // Builds the write function of a case. The inner lambda outlives this call, so it copies the
  // pointer and the form; a reference to either parameter would dangle. The pointed-to text is a
  // literal and stays valid.
  auto job = [](const char* text, QueueJob::Form form) {
    // Reads the text anew for each case, so no form can depend on what another did to a shared
    // record.
    return [=] { return text_of(read_or_fail(QueueJob::from_json(text)).to_json(form)); };
  };
  using F = QueueJob::Form;
  QueueJob not_utf8;
  not_utf8.job_id = "k-1";
  // The hex escape ends at the dot, which is no hex digit; a letter such as `a` directly after it
  // would be taken as part of the escape.
  not_utf8.image_path = "/q/\xff.img";
  // Each case gets its own copy of the job. All three forms must refuse this record, unlike the
  // settings, store, manifest and journal writers, which replace the bad byte: a replaced byte in
  // image_path would name a different file.
  auto unwritable = [=](F form) { return [=] { return text_of(not_utf8.to_json(form)); }; };
  expect_bytes({
      {"absent, pretty", job(kAbsent, F::Pretty),
       "{\n  \"job_id\": \"k-1\",\n  \"image_path\": \"/q/pending/k-1.img\",\n  \"density\": 0,\n  \"copies\": 1,\n"
       "  \"server_url\": \"\",\n  \"device_id\": \"\"\n}"},
      {"absent, compact", job(kAbsent, F::Compact),
       R"({"job_id":"k-1","image_path":"/q/pending/k-1.img","density":0,"copies":1,"server_url":"","device_id":""})"},
      {"absent, sorted", job(kAbsent, F::Sorted),
       R"({"copies":1,"density":0,"device_id":"","image_path":"/q/pending/k-1.img","job_id":"k-1","paper_type":null,"server_url":""})"},
      {"null, pretty", job(kNull, F::Pretty),
       "{\n  \"job_id\": \"k-1\",\n  \"image_path\": \"/q/pending/k-1.img\",\n  \"density\": 14,\n  \"copies\": 1,\n"
       "  \"server_url\": \"\",\n  \"device_id\": \"\"\n}"},
      {"null, compact", job(kNull, F::Compact),
       R"({"job_id":"k-1","image_path":"/q/pending/k-1.img","density":14,"copies":1,"server_url":"","device_id":""})"},
      {"null, sorted", job(kNull, F::Sorted),
       R"({"copies":1,"density":14,"device_id":"","image_path":"/q/pending/k-1.img","job_id":"k-1","paper_type":null,"server_url":""})"},
      {"present, pretty", job(kPresent, F::Pretty),
       "{\n  \"job_id\": \"푸시-1\",\n  \"image_path\": \"/q/p\\\"\\\\x\\n.img\",\n  \"density\": 255,\n"
       "  \"copies\": 4294967295,\n  \"server_url\": \"http://h/api\",\n  \"device_id\": \"dev\",\n"
       "  \"paper_type\": \"large\",\n  \"printer_tag\": \"t\",\n  \"paper_size\": \"4x6\",\n  \"borderless\": false\n}"},
      {"present, compact", job(kPresent, F::Compact),
       R"({"job_id":"푸시-1","image_path":"/q/p\"\\x\n.img","density":255,"copies":4294967295,)"
       R"("server_url":"http://h/api","device_id":"dev","paper_type":"large","printer_tag":"t","paper_size":"4x6",)"
       R"("borderless":false})"},
      {"present, sorted", job(kPresent, F::Sorted),
       R"({"borderless":false,"copies":4294967295,"density":255,"device_id":"dev","image_path":"/q/p\"\\x\n.img",)"
       R"("job_id":"푸시-1","paper_size":"4x6","paper_type":"large","printer_tag":"t","server_url":"http://h/api"})"},
      {"not UTF-8, pretty", unwritable(F::Pretty), kFails},
      {"not UTF-8, compact", unwritable(F::Compact), kFails},
      {"not UTF-8, sorted", unwritable(F::Sorted), kFails},
  });
}

// Covers the indented form, where members keep a fixed order and the connection starts with its
// kind.
std::string store(std::string_view text) {
  return PrinterStoreData::to_json_text(read_or_fail(PrinterStoreData::from_json(text)));
}
// Covers the other form of a profile: compact, with the keys sorted both in the profile and inside
// its connection. For the serial connection that puts baud_rate first and kind fifth.
std::string profile_value(std::string_view text) {
  return json_write::compact(read_or_fail(PrinterProfile::from_json(text)).to_json_value());
}

// Optional members absent; each of the six connection kinds once.
constexpr const char* kAbsentProfile =
    R"({"id":"p1","name":"영수증","model":"bixolon_spp_r200","connection":{"com_port":"COM3","kind":"serial",)"
    R"("baud_rate":115200,"data_bits":8,"parity":"even","stop_bits":1,"flow_control":"hardware"},"print_width":384})";
// Must give what absent members give: accepted_paper_types written as null, strip_layout and
// auto_rotate left out.
constexpr const char* kNullProfile =
    R"({"id":"p2","name":"n","model":"generic_escpos","connection":{"kind":"network","host":"10.0.0.5","port":9100},)"
    R"("print_width":576,"accepted_paper_types":null,"strip_layout":null,"auto_rotate":null})";
// The members stand in reverse of the written order and all three optional ones are set.
// auto_rotate is false and still has to be written, and `extra` is dropped on reading.
constexpr const char* kPresentProfile =
    R"({"auto_rotate":false,"strip_layout":"portrait","accepted_paper_types":["large","a\"4"],"builtin":true,)"
    R"("print_height":1800,"print_width":1200,"enabled":false,"connection":{"kind":"win_system",)"
    R"("printer_name":"DS620 \\ 사진"},"model":"dnp_ds620","name":"사진","id":"p3","extra":null})";
// Each of these sets just one optional member, which shows that they are written independently: an
// empty list stays `[]` and does not turn into null, strip_layout appears without auto_rotate, and
// auto_rotate without strip_layout. A print_width of 0 and an empty printer_name are kept as
// given.
constexpr const char* kOtherKinds[] = {
    R"({"id":"u","name":"u","model":"zebra_zd230","connection":{"kind":"usb","vendor_id":4660,"product_id":22136},)"
    R"("print_width":812,"accepted_paper_types":[]})",
    R"({"id":"b","name":"b","model":"windows_generic","connection":{"kind":"bluetooth","address":"00:11"},)"
    R"("print_width":0,"strip_layout":"landscape"})",
    R"({"id":"s","name":"s","model":"bixolon_slp_dx423","connection":{"kind":"win_spooler","printer_name":""},)"
    R"("print_width":832,"auto_rotate":true})",
};

// The same six profiles are written twice, together as an indented store and one by one as sorted
// values, so a change to either writer shows separately.
TEST(RecordBytes, PrinterStoreAndProfileValues) {
  // Joined by hand into one store text; the writer must keep the profiles in this order.
  const std::string all = std::string(R"({"printers":[)") + kAbsentProfile + "," + kNullProfile + "," +
                          kPresentProfile + "," + kOtherKinds[0] + "," + kOtherKinds[1] + "," + kOtherKinds[2] + "]}";
  expect_bytes({
      {"no profiles", [] { return store("{}"); }, "{\n  \"printers\": []\n}"},
      {"a text that is not UTF-8 is written replaced",
       [] {
         auto profile = read_or_fail(PrinterProfile::from_json(kOtherKinds[1]));
         // Changed after the read, so the case tests the writer alone.
         profile.name = "b\xff";
         // The outer braces make the store, the inner ones its list of one printer.
         return PrinterStoreData::to_json_text(PrinterStoreData{{profile}});
       },
       "{\n  \"printers\": [\n    {\n      \"id\": \"b\",\n      \"name\": \"b\xEF\xBF\xBD\",\n"
       "      \"model\": \"windows_generic\",\n      \"connection\": {\n        \"kind\": \"bluetooth\",\n"
       "        \"address\": \"00:11\"\n      },\n      \"enabled\": true,\n      \"print_width\": 0,\n"
       "      \"print_height\": 0,\n      \"builtin\": false,\n      \"accepted_paper_types\": null,\n"
       "      \"strip_layout\": \"landscape\"\n    }\n  ]\n}"},
      {"every form of profile", [&] { return store(all); },
       "{\n"
       "  \"printers\": [\n"
       "    {\n"
       "      \"id\": \"p1\",\n"
       "      \"name\": \"영수증\",\n"
       "      \"model\": \"bixolon_spp_r200\",\n"
       "      \"connection\": {\n"
       "        \"kind\": \"serial\",\n"
       "        \"com_port\": \"COM3\",\n"
       "        \"baud_rate\": 115200,\n"
       "        \"data_bits\": 8,\n"
       "        \"parity\": \"even\",\n"
       "        \"stop_bits\": 1,\n"
       "        \"flow_control\": \"hardware\"\n"
       "      },\n"
       "      \"enabled\": true,\n"
       "      \"print_width\": 384,\n"
       "      \"print_height\": 0,\n"
       "      \"builtin\": false,\n"
       "      \"accepted_paper_types\": null\n"
       "    },\n"
       "    {\n"
       "      \"id\": \"p2\",\n"
       "      \"name\": \"n\",\n"
       "      \"model\": \"generic_escpos\",\n"
       "      \"connection\": {\n"
       "        \"kind\": \"network\",\n"
       "        \"host\": \"10.0.0.5\",\n"
       "        \"port\": 9100\n"
       "      },\n"
       "      \"enabled\": true,\n"
       "      \"print_width\": 576,\n"
       "      \"print_height\": 0,\n"
       "      \"builtin\": false,\n"
       "      \"accepted_paper_types\": null\n"
       "    },\n"
       "    {\n"
       "      \"id\": \"p3\",\n"
       "      \"name\": \"사진\",\n"
       "      \"model\": \"dnp_ds620\",\n"
       "      \"connection\": {\n"
       "        \"kind\": \"win_system\",\n"
       "        \"printer_name\": \"DS620 \\\\ 사진\"\n"
       "      },\n"
       "      \"enabled\": false,\n"
       "      \"print_width\": 1200,\n"
       "      \"print_height\": 1800,\n"
       "      \"builtin\": true,\n"
       "      \"accepted_paper_types\": [\n"
       "        \"large\",\n"
       "        \"a\\\"4\"\n"
       "      ],\n"
       "      \"strip_layout\": \"portrait\",\n"
       "      \"auto_rotate\": false\n"
       "    },\n"
       "    {\n"
       "      \"id\": \"u\",\n"
       "      \"name\": \"u\",\n"
       "      \"model\": \"zebra_zd230\",\n"
       "      \"connection\": {\n"
       "        \"kind\": \"usb\",\n"
       "        \"vendor_id\": 4660,\n"
       "        \"product_id\": 22136\n"
       "      },\n"
       "      \"enabled\": true,\n"
       "      \"print_width\": 812,\n"
       "      \"print_height\": 0,\n"
       "      \"builtin\": false,\n"
       "      \"accepted_paper_types\": []\n"
       "    },\n"
       "    {\n"
       "      \"id\": \"b\",\n"
       "      \"name\": \"b\",\n"
       "      \"model\": \"windows_generic\",\n"
       "      \"connection\": {\n"
       "        \"kind\": \"bluetooth\",\n"
       "        \"address\": \"00:11\"\n"
       "      },\n"
       "      \"enabled\": true,\n"
       "      \"print_width\": 0,\n"
       "      \"print_height\": 0,\n"
       "      \"builtin\": false,\n"
       "      \"accepted_paper_types\": null,\n"
       "      \"strip_layout\": \"landscape\"\n"
       "    },\n"
       "    {\n"
       "      \"id\": \"s\",\n"
       "      \"name\": \"s\",\n"
       "      \"model\": \"bixolon_slp_dx423\",\n"
       "      \"connection\": {\n"
       "        \"kind\": \"win_spooler\",\n"
       "        \"printer_name\": \"\"\n"
       "      },\n"
       "      \"enabled\": true,\n"
       "      \"print_width\": 832,\n"
       "      \"print_height\": 0,\n"
       "      \"builtin\": false,\n"
       "      \"accepted_paper_types\": null,\n"
       "      \"auto_rotate\": true\n"
       "    }\n"
       "  ]\n"
       "}"},
      {"value, absent", [] { return profile_value(kAbsentProfile); },
       R"({"accepted_paper_types":null,"builtin":false,"connection":{"baud_rate":115200,"com_port":"COM3",)"
       R"("data_bits":8,"flow_control":"hardware","kind":"serial","parity":"even","stop_bits":1},"enabled":true,)"
       R"("id":"p1","model":"bixolon_spp_r200","name":"영수증","print_height":0,"print_width":384})"},
      {"value, null", [] { return profile_value(kNullProfile); },
       R"({"accepted_paper_types":null,"builtin":false,"connection":{"host":"10.0.0.5","kind":"network",)"
       R"("port":9100},"enabled":true,"id":"p2","model":"generic_escpos","name":"n","print_height":0,)"
       R"("print_width":576})"},
      {"value, present", [] { return profile_value(kPresentProfile); },
       R"({"accepted_paper_types":["large","a\"4"],"auto_rotate":false,"builtin":true,"connection":{"kind":)"
       R"("win_system","printer_name":"DS620 \\ 사진"},"enabled":false,"id":"p3","model":"dnp_ds620",)"
       R"("name":"사진","print_height":1800,"print_width":1200,"strip_layout":"portrait"})"},
      {"value, usb", [] { return profile_value(kOtherKinds[0]); },
       R"({"accepted_paper_types":[],"builtin":false,"connection":{"kind":"usb","product_id":22136,)"
       R"("vendor_id":4660},"enabled":true,"id":"u","model":"zebra_zd230","name":"u","print_height":0,)"
       R"("print_width":812})"},
      {"value, bluetooth", [] { return profile_value(kOtherKinds[1]); },
       R"({"accepted_paper_types":null,"builtin":false,"connection":{"address":"00:11","kind":"bluetooth"},)"
       R"("enabled":true,"id":"b","model":"windows_generic","name":"b","print_height":0,"print_width":0,)"
       R"("strip_layout":"landscape"})"},
      {"value, spooler", [] { return profile_value(kOtherKinds[2]); },
       R"({"accepted_paper_types":null,"auto_rotate":true,"builtin":false,"connection":{"kind":"win_spooler",)"
       R"("printer_name":""},"enabled":true,"id":"s","model":"bixolon_slp_dx423","name":"s","print_height":0,)"
       R"("print_width":832})"},
  });
}

// Reads an album manifest and writes it back, so defaults filled in by the reader become visible
// in the bytes.
std::string manifest(std::string_view text) { return read_or_fail(AlbumManifest::parse(text)).to_json_text(); }

// In contrast to the queue job, no unset member is left out here: album_qr_file, mp4_file and
// last_poll_time, and in an item qr_file and item_id, are all written as null. Absent members with
// a default come out as album_type `fitting`, album_qr_enabled true, has_real_images false and
// device_sync 1.
TEST(RecordBytes, AlbumManifestAndItems) {
  expect_bytes({
      {"optional keys absent", [] { return manifest(R"({"album_id":"a1","album_name":"앨범","items":[]})"); },
       "{\n  \"album_id\": \"a1\",\n  \"album_name\": \"앨범\",\n  \"album_qr_file\": null,\n  \"mp4_file\": null,\n"
       "  \"items\": [],\n  \"album_type\": \"fitting\",\n  \"album_qr_enabled\": true,\n"
       "  \"has_real_images\": false,\n  \"last_poll_time\": null,\n  \"device_sync\": 1\n}"},
      {"null", [] {
         // The first item leaves out qr_file and item_id, the second gives them as null and in
         // another order; both must be written alike.
         return manifest(
             R"({"album_id":"a1","album_name":"n","album_qr_file":null,"mp4_file":null,"last_poll_time":null,)"
             R"("items":[{"file":"0000.jpg","item_type":"Image"},)"
             R"({"item_id":null,"qr_file":null,"item_type":"Image","file":"0001.jpg"}]})");
       },
       "{\n  \"album_id\": \"a1\",\n  \"album_name\": \"n\",\n  \"album_qr_file\": null,\n  \"mp4_file\": null,\n"
       "  \"items\": [\n    {\n      \"file\": \"0000.jpg\",\n      \"item_type\": \"Image\",\n"
       "      \"qr_file\": null,\n      \"item_id\": null\n    },\n    {\n      \"file\": \"0001.jpg\",\n"
       "      \"item_type\": \"Image\",\n      \"qr_file\": null,\n      \"item_id\": null\n    }\n  ],\n"
       "  \"album_type\": \"fitting\",\n  \"album_qr_enabled\": true,\n  \"has_real_images\": false,\n"
       "  \"last_poll_time\": null,\n  \"device_sync\": 1\n}"},
      {"present", [] {
         // An item_id of 0 is a real id and must be written as 0, not as null. The second id is
         // the largest 64-bit value and must keep every digit. The unknown members `x` and `y`,
         // one in the album and one in an item, disappear.
         return manifest(
             R"({"device_sync":255,"last_poll_time":"2025-03-07T09:05:00Z","has_real_images":true,)"
             R"("album_qr_enabled":false,"album_type":"caricature","mp4_file":"album.mp4",)"
             R"("album_qr_file":"album_qr.png","album_name":"웨딩 \"A\"","album_id":"a-2","x":[{}],)"
             R"("items":[{"file":"pair_0000_a_real.jpg","item_type":"Image","qr_file":"pair_0000_qr.png","item_id":0},)"
             R"({"file":"v.mp4","item_type":"Video","qr_file":"v_qr.png","item_id":18446744073709551615,"y":1}]})");
       },
       "{\n  \"album_id\": \"a-2\",\n  \"album_name\": \"웨딩 \\\"A\\\"\",\n  \"album_qr_file\": \"album_qr.png\",\n"
       "  \"mp4_file\": \"album.mp4\",\n  \"items\": [\n    {\n      \"file\": \"pair_0000_a_real.jpg\",\n"
       "      \"item_type\": \"Image\",\n      \"qr_file\": \"pair_0000_qr.png\",\n      \"item_id\": 0\n    },\n"
       "    {\n      \"file\": \"v.mp4\",\n      \"item_type\": \"Video\",\n      \"qr_file\": \"v_qr.png\",\n"
       "      \"item_id\": 18446744073709551615\n    }\n  ],\n  \"album_type\": \"caricature\",\n"
       "  \"album_qr_enabled\": false,\n  \"has_real_images\": true,\n"
       "  \"last_poll_time\": \"2025-03-07T09:05:00Z\",\n  \"device_sync\": 255\n}"},
      {"a text that is not UTF-8 is written replaced", [] {
         auto m = read_or_fail(AlbumManifest::parse(R"({"album_id":"a","album_name":"n","items":[]})"));
         // Put in after a good read, so the replacement seen in the bytes is the writer's doing.
         m.album_name = "n\xff";
         return m.to_json_text();
       },
       "{\n  \"album_id\": \"a\",\n  \"album_name\": \"n\xEF\xBF\xBD\",\n  \"album_qr_file\": null,\n"
       "  \"mp4_file\": null,\n  \"items\": [],\n  \"album_type\": \"fitting\",\n  \"album_qr_enabled\": true,\n"
       "  \"has_real_images\": false,\n  \"last_poll_time\": null,\n  \"device_sync\": 1\n}"},
      {"any other album type is fitting", [] {
         // The capital C is enough to miss `caricature`, which the case above keeps. The read
         // still succeeds, and the text written back says `fitting`, so the value first given is
         // lost after one load and save.
         return manifest(R"({"album_id":"a","album_name":"n","items":[],"album_type":"Caricature"})");
       },
       "{\n  \"album_id\": \"a\",\n  \"album_name\": \"n\",\n  \"album_qr_file\": null,\n  \"mp4_file\": null,\n"
       "  \"items\": [],\n  \"album_type\": \"fitting\",\n  \"album_qr_enabled\": true,\n"
       "  \"has_real_images\": false,\n  \"last_poll_time\": null,\n  \"device_sync\": 1\n}"},
  });
}

// The journal is built in memory and only its writer is tested. The text is compact, with version
// before files, and an empty file list is written as `[]`, not left out.
TEST(RecordBytes, UpdateJournal) {
  using updater::Journal, updater::JournalFile;
  expect_bytes({
      {"no files", [] { return updater::journal_json(Journal{"0.3.0", {}}); }, R"({"version":"0.3.0","files":[]})"},
      {"two files", [] {
         // The values are positional: name, size, sha256, had_original, which is also the order
         // they are written in. The second file shows that a size of 0, an empty hash and a false
         // had_original are all still written, and that quotes in a name are escaped.
         return updater::journal_json(Journal{"0.3.1", {JournalFile{"lumivista-display.exe", 12, "ab12", true},
                                                        JournalFile{"새 \"파일\".dll", 0, "", false}}});
       },
       R"({"version":"0.3.1","files":[{"name":"lumivista-display.exe","size":12,"sha256":"ab12","had_original":true},)"
       R"({"name":"새 \"파일\".dll","size":0,"sha256":"","had_original":false}]})"},
      {"a text that is not UTF-8 is written replaced",
       [] { return updater::journal_json(Journal{"0.3.\xff", {}}); }, "{\"version\":\"0.3.\xEF\xBF\xBD\",\"files\":[]}"},
  });
}

}  // namespace
}  // namespace lumivista
