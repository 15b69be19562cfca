/*
 * Reads a printer profile from a request and checks its values, in two separate steps.
 * parse_printer_profile goes over the body twice: a JsonReader pass tells broken text (400) from a
 * wrong record (422) and keeps the members, then PrinterProfile::from_json builds the profile.
 * validate_printer_profile is not called by the parser, so a caller runs it on the result before
 * storing.
 */
#include "web_admin/printer_profile_body.hpp"

#include <fmt/format.h>

#include "common/json_reader.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "platform/serial_port.hpp"
#include "printer/scripts.hpp"
#include "printer/win_system.hpp"
#include "web_admin/request_readers.hpp"

namespace lumivista::web_admin {

namespace {

// Places of the two optional hints in the array form.
constexpr size_t kStripLayoutIndex = 9;
constexpr size_t kAutoRotateIndex = 10;

bool blank(std::string_view s) { return text::trim(s).empty(); }

// Works on the parsed JSON because the finished profile no longer shows what was sent. In the
// array form presence is a matter of length: ten items include index 9 (strip_layout) but not
// index 10 (auto_rotate).
bool has_member(const JsonValue& body, std::string_view key, size_t index) {
  if (body.kind == JsonKind::Array) return body.items.size() > index;
  if (body.kind != JsonKind::Object) return false;
  for (const auto& [k, v] : body.members) {
    if (k == key) return true;
  }
  return false;
}

// The blank check comes first so that an empty name gets the caller's own message; the other
// refusal is prefixed with the kind, as in "win_system.printer_name: ".
Status check_printer_name(std::string_view kind, std::string_view name, std::string_view blank_message) {
  if (blank(name)) return fail(std::string(blank_message));
  if (!is_safe_printer_name(name)) return fail("{}.printer_name: {}", kind, kUnsafePrinterNameText);
  return ok();
}

}  // namespace

std::expected<ProfileBody, Reply> parse_printer_profile(const Request& request) {
  if (!is_json_content_type(request.headers.value("Content-Type"))) {
    return std::unexpected(Reply::text(415, std::string(kNotJsonText)));
  }
  // Syntax first (a repeated key is a fault of the record, not of the text).
  JsonReader syntax(request.body);
  auto value = syntax.read_value();
  // finish() is asked only after a value was read; otherwise the read error stands as the reason.
  Status whole = value ? syntax.finish() : Status(value.error());
  if (!whole) return std::unexpected(Reply::text(400, fmt::format("{}{}", kBadJsonPrefix, whole.error().to_string())));

  auto profile = PrinterProfile::from_json(request.body);
  if (!profile) {
    return std::unexpected(Reply::text(422, fmt::format("{}{}", kBadProfilePrefix, profile.error().to_string())));
  }
  // The value can be dereferenced here since a failed read has already returned 400.
  return ProfileBody{std::move(*profile), has_member(*value, "strip_layout", kStripLayoutIndex),
                     has_member(*value, "auto_rotate", kAutoRotateIndex)};
}

Status validate_printer_profile(const PrinterProfile& profile) {
  if (blank(profile.id)) return fail("id 는 필수입니다");
  // The printer service names its claim files after the id and skips a
  // profile whose id cannot be one file name: refused here, it is never
  // stored as a printer that cannot print.
  if (!is_safe_path_component(profile.id)) {
    return fail("id 는 파일 이름으로 쓸 수 있어야 합니다 (/, \\, :, 제어 문자 불가, 255바이트 이하)");
  }
  if (blank(profile.name)) return fail("name 은 필수입니다");
  const Connection& c = profile.connection;
  // Each connection kind has its own checks, and a kind not named in this chain passes with the id
  // and name checks alone.
  if (const auto* serial = c.get<Connection::Serial>()) {
    if (blank(serial->com_port)) return fail("serial.com_port 필수");
    // The blank test above only picks a clearer message; this one settles the form of the name.
    if (!com_port_number(serial->com_port)) return fail("serial.com_port 는 COM1 ~ COM256 형식이어야 합니다");
    if (serial->baud_rate == 0) return fail("serial.baud_rate > 0");
    if (serial->data_bits != 7 && serial->data_bits != 8) return fail("serial.data_bits 는 7 또는 8");
    if (serial->stop_bits != 1 && serial->stop_bits != 2) return fail("serial.stop_bits 는 1 또는 2");
  } else if (const auto* network = c.get<Connection::Network>()) {
    if (blank(network->host)) return fail("network.host 필수");
    if (network->port == 0) return fail("network.port > 0");
  } else if (const auto* spooler = c.get<Connection::WinSpooler>()) {
    return check_printer_name("win_spooler", spooler->printer_name,
                              "win_spooler.printer_name 필수 (예: 'BIXOLON SLP-DX423 - BPL-Z')");
  } else if (const auto* system = c.get<Connection::WinSystem>()) {
    return check_printer_name("win_system", system->printer_name,
                              "win_system.printer_name 필수 (/api/windows-printers 로 목록 확인)");
  }
  return ok();
}

}  // namespace lumivista::web_admin
