/*
 * Stands in for a PowerShell process that runs one of two built-in print scripts: it reads the
 * same command line but does the printing itself through a backend. The arguments are first bound
 * to a request, and the script file serves only to tell which of the two jobs is wanted. Then the
 * picture is read and decoded, the printer and the numbers are checked, and one image job is
 * submitted. Each failure ends the run at once with an exit code and a message worded like
 * PowerShell's or the decoder's, so nothing is submitted after a failed check.
 */
#include "printer/print_host.hpp"

#include <charconv>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/text.hpp"
#include "image_proc/image.hpp"
#include "print_queue/queue.hpp"
#include "printer/scripts.hpp"

namespace lumivista {

namespace fs = std::filesystem;

namespace {

bool iequals(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

bool istarts_with(std::string_view name, std::string_view prefix) {
  return prefix.size() <= name.size() && iequals(name.substr(0, prefix.size()), prefix);
}

// Tells "-1", which is a value, from "-Copies", which is a name. A lone "-" is neither and counts
// as a plain value.
bool is_negative_number(std::string_view t) {
  return t.size() > 1 && t[0] == '-' && t[1] >= '0' && t[1] <= '9';
}

// A token that names a parameter rather than giving a value.
bool is_parameter_token(std::string_view t) { return t.size() > 1 && t[0] == '-' && !is_negative_number(t); }

enum class ParamType { Text, Int };

struct ParamSpec {
  std::string_view name;
  ParamType type;
  bool mandatory;
};

// The order matters: values given without a name fill the parameters from the top.
constexpr ParamSpec kZd230Params[] = {
    {"ImagePath", ParamType::Text, true}, {"PrinterName", ParamType::Text, true},
    {"WidthMm", ParamType::Int, true},    {"HeightMm", ParamType::Int, true},
    {"Copies", ParamType::Int, false},
};
constexpr ParamSpec kWinSystemParams[] = {
    {"ImagePath", ParamType::Text, true},
    {"PrinterName", ParamType::Text, true},
    {"Copies", ParamType::Int, false},
};

std::string_view type_name(ParamType t) { return t == ParamType::Int ? "System.Int32" : "System.String"; }

// PowerShell's [int] conversion of a command-line text.
std::expected<int32_t, std::string> to_int32(std::string_view param, std::string_view value) {
  std::string_view t = text::trim(value);
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  std::string_view why;
  // The whole text must be a number: "12mm" stops at the "m" and is refused here. "3000000000" is
  // read in full into the 64-bit value and fails the range check below instead.
  if (t.empty() || ec == std::errc::invalid_argument || end != t.data() + t.size()) {
    why = "Input string was not in a correct format.";
  } else if (ec == std::errc::result_out_of_range || v < INT32_MIN || v > INT32_MAX) {
    why = "Value was either too large or too small for an Int32.";
  } else {
    return static_cast<int32_t>(v);
  }
  return std::unexpected(fmt::format(
      "Cannot process argument transformation on parameter '{}'. Cannot convert value \"{}\" to type "
      "\"System.Int32\". Error: \"{}\"",
      param, value, why));
}

// Two kinds of failure with separate exit codes: the command line couldn't start a script, or the
// script itself would have failed.
PrintHostFailure usage(std::string message) { return {kPrintHostUsageExit, std::move(message)}; }
PrintHostFailure script_error(std::string message) { return {kPrintHostScriptErrorExit, std::move(message)}; }

// Binds the script's named (or positional) parameters as PowerShell does.
std::expected<void, PrintHostFailure> bind_script_params(std::span<const ParamSpec> specs,
                                                         std::span<const std::string> args,
                                                         PrintHostRequest& req) {
  // One slot per parameter. An empty slot means not given, which differs from an empty text that
  // was given. Nothing is converted until all slots are filled, so a missing parameter is reported
  // before a bad number.
  std::vector<std::optional<std::string>> values(specs.size());
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& t = args[i];
    if (!is_parameter_token(t)) {
      positional.push_back(t);
      continue;
    }
    std::string_view name = std::string_view(t).substr(1);
    // Exact names first, then unambiguous abbreviations, ignoring case.
    std::vector<size_t> matches;
    for (size_t k = 0; k < specs.size(); ++k) {
      if (iequals(specs[k].name, name)) matches = {k};
    }
    // Abbreviations count only without an exact match, so a full name stays usable even if it also
    // begins a longer one. "-w" finds WidthMm. The names in each table start with different
    // letters, so a name can become ambiguous only when a parameter is added.
    if (matches.empty()) {
      for (size_t k = 0; k < specs.size(); ++k) {
        if (istarts_with(specs[k].name, name)) matches.push_back(k);
      }
    }
    if (matches.empty()) {
      return std::unexpected(script_error(fmt::format("A parameter cannot be found that matches parameter name '{}'.", name)));
    }
    if (matches.size() > 1) {
      std::string list;
      for (size_t k : matches) list += fmt::format(" -{}", specs[k].name);
      return std::unexpected(script_error(fmt::format(
          "Parameter cannot be processed because the parameter name '{}' is ambiguous. Possible matches include:{}.",
          name, list)));
    }
    const ParamSpec& spec = specs[matches[0]];
    // A following name is not swallowed as the value: "-Copies -PrinterName" is an error, while
    // "-Copies -1" binds -1 and is refused later by run_print_host.
    if (i + 1 >= args.size() || is_parameter_token(args[i + 1])) {
      return std::unexpected(script_error(fmt::format(
          "Missing an argument for parameter '{}'. Specify a parameter of type '{}' and try again.", spec.name,
          type_name(spec.type))));
    }
    if (values[matches[0]]) {
      return std::unexpected(script_error(fmt::format(
          "Cannot bind parameter because parameter '{}' is specified more than once. To provide multiple values "
          "to parameters that can accept multiple values, use the array syntax. For example, \"-parameter "
          "value1,value2,value3\".",
          spec.name)));
    }
    // Steps over the value too, so that the loop doesn't take it for a positional one.
    values[matches[0]] = args[++i];
  }
  // Left-over values fill the unbound parameters in declared order.
  size_t next = 0;
  // Runs after all names are bound. In "a.jpg -Copies 2 Office" the text a.jpg becomes ImagePath
  // and Office becomes PrinterName, because Copies already has its value.
  for (const auto& v : positional) {
    while (next < specs.size() && values[next]) ++next;
    if (next == specs.size()) {
      return std::unexpected(
          script_error(fmt::format("A positional parameter cannot be found that accepts argument '{}'.", v)));
    }
    values[next] = v;
  }

  std::string missing;
  for (size_t k = 0; k < specs.size(); ++k) {
    if (specs[k].mandatory && !values[k]) missing += (missing.empty() ? "" : " ") + std::string(specs[k].name);
  }
  if (!missing.empty()) {
    return std::unexpected(script_error(
        fmt::format("Cannot process command because of one or more missing mandatory parameters: {}.", missing)));
  }

  for (size_t k = 0; k < specs.size(); ++k) {
    if (!values[k]) continue;
    const ParamSpec& spec = specs[k];
    const std::string& v = *values[k];
    // A text parameter other than ImagePath is stored as the printer name, so a further one in the
    // tables needs its own branch here.
    if (spec.type == ParamType::Text) {
      if (spec.mandatory && v.empty()) {
        return std::unexpected(script_error(
            fmt::format("Cannot bind argument to parameter '{}' because it is an empty string.", spec.name)));
      }
      (spec.name == "ImagePath" ? req.image_path : req.printer_name) = v;
      continue;
    }
    auto n = to_int32(spec.name, v);
    if (!n) return std::unexpected(script_error(n.error()));
    // Likewise, a number that is neither width nor height lands in the copy count.
    if (spec.name == "WidthMm") req.width_mm = *n;
    else if (spec.name == "HeightMm") req.height_mm = *n;
    else req.copies = *n;
  }
  return {};
}

// A script is one of the built-in ones, of some KiB: a larger file is none.
constexpr uint64_t kMaxPrintScriptBytes = uint64_t{1} << 20;

// 1234567 -> "1,234,567", as .NET's N0 writes it.
std::string group_thousands(long long v) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three, and never in front
    // of the first digit.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return v < 0 ? "-" + out : out;
}

}  // namespace

std::optional<std::string> sniff_image_type(std::string_view head) {
  // substr stops at the end of the text, so a file shorter than the signature just doesn't match.
  // The sv literals keep the zero bytes inside the TIFF signatures, which a plain C string would
  // cut off.
  auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  using namespace std::string_view_literals;
  if (starts("\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts("\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return "image/gif";
  if (starts("II*\0"sv) || starts("MM\0*"sv)) return "image/tiff";
  // Two letters alone are weak evidence, so a minimum length is asked for as well.
  if (starts("BM"sv) && head.size() >= 14) return "image/x-bitmap";
  return std::nullopt;
}

bool cups_printer_exists(const std::string& name, Spooler& spooler) { return spooler_printer_exists(name, spooler); }

Result<int> submit_cups_image_job(const CupsImageJob& job, Spooler& spooler) {
  // The path gives only the document's file name. The content sent is job.bytes, so the file isn't
  // opened again and a change on disk can't alter what is printed.
  SpoolerDocument doc{job.title, job.image.filename().string(), job.mime_type, {}};
  doc.options.emplace_back("copies", std::to_string(job.copies));
  // Scaled to fit the page, keeping the picture's proportions, centred.
  doc.options.emplace_back("print-scaling", "fit");
  doc.options.emplace_back("fit-to-page", "true");
  // Without a size no media option is sent, which leaves the choice of paper to the printing
  // system.
  if (job.media_mm) {
    doc.options.emplace_back("media", fmt::format("Custom.{}x{}mm", job.media_mm->first, job.media_mm->second));
  }
  return submit_spooler_bytes(job.printer, doc,
                              std::span(reinterpret_cast<const uint8_t*>(job.bytes.data()), job.bytes.size()), spooler);
}

// `i` runs through all the steps: over the switches, onto the script path after -File, and then to
// the script's own arguments. The script must be identified before those are bound, because each
// script has its own parameter table.
std::expected<PrintHostRequest, PrintHostFailure> parse_print_host_args(std::span<const std::string> args) {
  PrintHostRequest req;
  size_t i = 0;
  // powershell.exe's own switches, up to -File.
  for (; i < args.size(); ++i) {
    const std::string& t = args[i];
    if (iequals(t, "-NoProfile") || iequals(t, "-NonInteractive")) continue;
    if (iequals(t, "-ExecutionPolicy")) {
      // The policy's value is skipped without being looked at.
      if (++i >= args.size()) return std::unexpected(usage("Missing argument for parameter -ExecutionPolicy."));
      continue;
    }
    if (iequals(t, "-File")) break;
    // Anything else before -File ends the parse, so an inline command is refused instead of
    // ignored.
    return std::unexpected(usage(fmt::format("Unsupported argument '{}': only a -File script can be run.", t)));
  }
  if (i >= args.size()) return std::unexpected(usage("No -File script given."));
  if (++i >= args.size()) return std::unexpected(usage("Missing the argument to the -File parameter."));
  req.script = args[i];
  std::span<const std::string> script_args = args.subspan(i + 1);

  std::error_code ec;
  // With the error code a failed lookup doesn't throw; it ends up here like a missing file or a
  // folder.
  if (!fs::is_regular_file(req.script, ec)) {
    return std::unexpected(usage(fmt::format(
        "The argument '{}' to the -File parameter does not exist. Provide the path to an existing '.ps1' file as "
        "an argument to the -File parameter.",
        args[i])));
  }
  if (!iequals(req.script.extension().string(), ".ps1")) {
    return std::unexpected(usage(fmt::format(
        "Processing -File '{}' failed because the file does not have a '.ps1' extension. Specify a valid Windows "
        "PowerShell script file name, and then try again.",
        args[i])));
  }
  // Only the two built-in scripts are known to this host.
  auto body = atomic_file::read(req.script, kMaxPrintScriptBytes);
  // The entire text has to match, so a script that differs by a single byte is refused whatever
  // its name. A file that couldn't be read falls through to the same refusal.
  if (body && *body == zd230_print_script_text()) {
    req.kind = PrintScriptKind::Zd230;
  } else if (body && *body == win_system_print_script_text()) {
    req.kind = PrintScriptKind::WinSystem;
  } else {
    return std::unexpected(script_error(fmt::format("'{}' is not one of the built-in print scripts.", args[i])));
  }

  // The two tables have different lengths and so different array types; the conversions give both
  // branches one type.
  std::span<const ParamSpec> specs = req.kind == PrintScriptKind::Zd230 ? std::span<const ParamSpec>(kZd230Params)
                                                                          : std::span<const ParamSpec>(kWinSystemParams);
  if (auto bound = bind_script_params(specs, script_args, req); !bound) return std::unexpected(bound.error());
  return req;
}

PrintHostOutcome run_print_host(std::span<const std::string> args, PrintHostBackend& backend) {
  PrintHostOutcome outcome;
  // Fills the shared outcome and returns a copy, so each check below can fail in a single
  // statement.
  auto stop = [&](PrintHostFailure f) {
    outcome.exit_code = f.exit_code;
    outcome.err = f.message + "\n";
    return outcome;
  };
  auto req = parse_print_host_args(args);
  if (!req) return stop(req.error());
  const bool zd230 = req->kind == PrintScriptKind::Zd230;

  // Loading the image: System.Drawing reads the format from the content. The
  // whole picture is decoded before anything goes to the printer, so a file
  // that only starts like a picture is never reported as printed.
  auto bytes = atomic_file::read(req->image_path, image::kMaxPictureFileBytes, atomic_file::Links::Refuse);
  if (!bytes) {
    return stop(script_error(fmt::format(R"(Exception calling "FromFile" with "1" argument(s): "{}")", req->image_path)));
  }
  // Must be taken while the bytes are still here, as they are moved into the job further down. The
  // type is judged by content, so a PNG named .jpg is sent as image/png.
  auto mime = sniff_image_type(*bytes);
  if (auto decoded = image::decode(*bytes); !decoded) {
    return stop(PrintHostFailure{kPrintHostUndecodableExit, decoded.error().full()});
  }
  // Catches a picture that the decoder can read but for which there is no MIME type to submit.
  if (!mime) {
    return stop(PrintHostFailure{kPrintHostUndecodableExit, "인쇄할 수 없는 이미지 형식"});
  }

  // A name no driver would pass (control characters) is never looked up.
  if (!is_safe_printer_name(req->printer_name) || !backend.printer_exists(req->printer_name)) {
    return stop(script_error(fmt::format("{}{}", zd230 ? "Printer not valid: " : "Printer not found or not valid: ",
                                         req->printer_name)));
  }
  // The range comes before the sign, which decides the message: -40000 is reported as not fitting
  // an Int16, and -1 as an invalid copy count.
  if (req->copies > INT16_MAX || req->copies < INT16_MIN) {
    return stop(script_error(fmt::format(
        R"(Cannot convert value "{}" to type "System.Int16". Error: "Value was either too large or too small for an Int16.")",
        req->copies)));
  }
  if (req->copies < 0) {
    return stop(script_error(fmt::format(
        R"(Exception setting "Copies": "Invalid value '{}' for 'value'. 'value' must be greater than or equal to 0.")",
        req->copies)));
  }

  CupsImageJob job;
  job.printer = req->printer_name;
  job.image = req->image_path;
  job.mime_type = *mime;
  job.bytes = std::move(*bytes);
  // The printer driver prints a copy count of 0 once.
  job.copies = static_cast<uint32_t>(req->copies < 1 ? 1 : req->copies);
  if (zd230) {
    // Both sizes can be read without a test because they are mandatory in this script's table. If
    // one became optional there, it would need a check here.
    job.title = fmt::format("LumiVista ZD230 {}x{}", *req->width_mm, *req->height_mm);
    // Has to come before the casts below, where a width of -1 would turn into 4294967295.
    if (*req->width_mm <= 0 || *req->height_mm <= 0) {
      return stop(script_error(fmt::format(
          R"(Exception calling "Print" with "0" argument(s): "Custom_{}x{} is not a valid paper size.")",
          *req->width_mm, *req->height_mm)));
    }
    job.media_mm = std::pair<uint32_t, uint32_t>(static_cast<uint32_t>(*req->width_mm),
                                                 static_cast<uint32_t>(*req->height_mm));
  } else {
    job.title = "LumiVista";
  }

  // Only the submit call is timed, without the reading and decoding before it.
  auto start = std::chrono::steady_clock::now();
  auto submitted = backend.submit(job);
  if (!submitted) {
    return stop(script_error(
        fmt::format(R"(Exception calling "Print" with "0" argument(s): "{}")", submitted.error().full())));
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The time has separators, so 1234 ms is written as "elapsed_ms=1,234", and whoever reads this
  // line has to allow for the comma.
  outcome.out = fmt::format("PRINT_OK elapsed_ms={} printer={}\n", group_thousands(elapsed.count()), req->printer_name);
  return outcome;
}

}  // namespace lumivista
