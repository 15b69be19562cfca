// One printer profile sent as a request body (POST /api/printers, PUT
// /api/printers/{id}): read by the same record reader as printers.json, with
// the plain-text refusals of the body reader, and the checks a profile must
// pass before it is stored, in their fixed order.
#pragma once

#include <expected>
#include <string_view>

#include "common/error.hpp"
#include "printer/profile.hpp"
#include "web_admin/http.hpp"

namespace lumivista::web_admin {

inline constexpr std::string_view kBadProfilePrefix = "Failed to deserialize the JSON body into the target type: ";

struct ProfileBody {
  PrinterProfile profile;
  // Whether the body gave these at all (null counts as given).
  bool has_strip_layout = false;
  bool has_auto_rotate = false;
};

// The body as a profile, or the refusal to answer: 415 without a JSON content
// type, 400 for text that is not one JSON value, 422 for JSON that is not a
// profile (missing or repeated key, wrong type, unknown name, out of range).
std::expected<ProfileBody, Reply> parse_printer_profile(const Request& request);

// The first failed check's message; nothing else is looked at. Besides the
// blank checks, a printer name must be safe to pass to a child process and a
// COM port must be named COMn.
Status validate_printer_profile(const PrinterProfile& profile);

}  // namespace lumivista::web_admin
