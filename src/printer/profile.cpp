/*
 * Reads printer profiles and their store from JSON and writes them back, with tables of names and
 * field records driving both directions. A connection is a tagged variant: its kind is read first
 * or picked out of the buffered members, and the kind's number then selects the record that reads
 * the rest. Writing goes the other way, from the variant's index to the tag and from the held type
 * to its record. The records are built once, on first use, and shared by every call. Names stand
 * in the order of the enums or variant they belong to, because positions are cast straight to
 * values.
 */
#include "printer/profile.hpp"

#include <array>
#include <tuple>

#include <fmt/format.h>

#include "common/json_record.hpp"

namespace lumivista {

namespace {

using namespace std::string_view_literals;

// Indexed by the variant's index when writing and giving the kind when reading, so the order must
// match the variant, KindRecords and the cases in read_kind_fields. "usb" is at 2, for instance,
// and case 2 reads the usb record.
constexpr std::array<std::string_view, 6> kKindNames = {"serial"sv,      "network"sv,     "usb"sv,
                                                         "bluetooth"sv,   "win_spooler"sv, "win_system"sv};
constexpr std::array<std::string_view, 3> kParityNames = {"none"sv, "even"sv, "odd"sv};
constexpr std::array<std::string_view, 3> kFlowNames = {"none"sv, "hardware"sv, "software"sv};
// A name's position is its PrinterModel value: "zebra_zd230" at 3 becomes
// static_cast<PrinterModel>(3). These are the names stored in JSON, so changing one makes profiles
// already saved with it unreadable.
constexpr std::array<std::string_view, 7> kModelNames = {
    "bixolon_spp_r200"sv, "bixolon_srp350iii"sv, "bixolon_slp_dx423"sv, "zebra_zd230"sv,
    "generic_escpos"sv,   "windows_generic"sv,   "dnp_ds620"sv};
// Same order as kModelNames, but used only for output; no reader here accepts these spellings.
constexpr std::array<std::string_view, 7> kModelTypeNames = {
    "BixolonSppR200"sv, "BixolonSrp350III"sv, "BixolonSlpDx423"sv, "ZebraZd230"sv,
    "GenericEscPos"sv,  "WindowsGeneric"sv,   "DnpDs620"sv};
constexpr std::array<std::string_view, 2> kOrientationNames = {"landscape"sv, "portrait"sv};

// The fields of each connection kind, in the order of the variant's kinds.
// Every field of a kind is required.
using KindRecords =
    std::tuple<json_record::Record<SerialConnection>, json_record::Record<NetworkConnection>,
               json_record::Record<UsbConnection>, json_record::Record<BluetoothConnection>,
               json_record::Record<WinSpoolerConnection>, json_record::Record<WinSystemConnection>>;

// A static inside the function is built on the first call, thread-safely, so it does not depend on
// the order in which other files' globals are set up.
const KindRecords& kind_records() {
  using json_record::Form, json_record::Record, json_record::required;
  using Serial = SerialConnection;
  // Each positional count equals the number of fields in its record, since all are required in the
  // array form as well. A field added to a kind needs its count raised too.
  static const KindRecords records{
      Record<Serial>(Form("struct variant Connection::Serial").positional(6),
                     {
                         required("com_port", &Serial::com_port),
                         required("baud_rate", &Serial::baud_rate),
                         required("data_bits", &Serial::data_bits),
                         required("parity", &Serial::parity, kParityNames),
                         required("stop_bits", &Serial::stop_bits),
                         required("flow_control", &Serial::flow_control, kFlowNames),
                     }),
      Record<NetworkConnection>(
          Form("struct variant Connection::Network").positional(2),
          {required("host", &NetworkConnection::host), required("port", &NetworkConnection::port)}),
      Record<UsbConnection>(
          Form("struct variant Connection::Usb").positional(2),
          {required("vendor_id", &UsbConnection::vendor_id), required("product_id", &UsbConnection::product_id)}),
      Record<BluetoothConnection>(Form("struct variant Connection::Bluetooth").positional(1),
                                  {required("address", &BluetoothConnection::address)}),
      Record<WinSpoolerConnection>(Form("struct variant Connection::WinSpooler").positional(1),
                                   {required("printer_name", &WinSpoolerConnection::printer_name)}),
      Record<WinSystemConnection>(Form("struct variant Connection::WinSystem").positional(1),
                                  {required("printer_name", &WinSystemConnection::printer_name)}),
  };
  return records;
}

// The fields of connection kind `kind`, from buffered members (the object
// form, whose tag may come last) or from the elements after the tag (the
// array form).
Result<Connection> read_kind_fields(size_t kind, const json_record::Members* members,
                                    std::span<const JsonValue> elements, const JsonValueReader& r) {
  // The bindings follow the tuple's order, so the names here are right only while KindRecords
  // keeps it.
  const auto& [serial, network, usb, bluetooth, win_spooler, win_system] = kind_records();
  // Generic because each record yields a different struct; wrapping the result in Connection gives
  // all the cases one return type.
  auto read = [&](const auto& record) -> Result<Connection> {
    // A null `members` means the array form. An object holding nothing but its tag still passes a
    // non-null, empty list, and so is read as an object.
    auto fields = members ? record.read_members(*members, r) : record.read_elements(elements, r);
    if (!fields) return fail(fields.error());
    return Connection{std::move(*fields)};
  };
  switch (kind) {
    case 0: return read(serial);
    case 1: return read(network);
    case 2: return read(usb);
    case 3: return read(bluetooth);
    case 4: return read(win_spooler);
    // Takes kind 5, the last one, as the tag reader yields only positions in kKindNames. A kind
    // added later needs its own case above, or it would be read as win_system.
    default: return read(win_system);
  }
}

// The tag's value: a kind name, checked as soon as it is read.
Result<size_t> read_kind_tag(JsonReader& reader) {
  auto k = reader.peek();
  if (!k) return fail(k.error());
  // Checked before expect_variant so that a tag such as 3 is reported as a wrong type.
  if (*k != JsonKind::String) return fail(reader.invalid_type("variant identifier"));
  return reader.expect_variant(kKindNames);
}

// The array form, such as ["network", "host", 9100]: the tag must come first because it decides
// what the later elements mean. Here the kind is 1 and the two remaining values go to the network
// record.
Result<Connection> read_connection_array(JsonReader& reader) {
  if (auto s = reader.begin_array(); !s) return fail(s.error());
  auto more = reader.next_element();
  if (!more) return fail(more.error());
  // An empty array has no tag, so it gets the same error as an object without one.
  if (!*more) return fail(reader.error_here("missing field `kind`"));
  auto kind = read_kind_tag(reader);
  if (!kind) return fail(kind.error());
  std::vector<JsonValue> values;
  for (;;) {
    auto m = reader.next_element();
    if (!m) return fail(m.error());
    if (!*m) break;
    auto v = reader.read_value();
    if (!v) return fail(v.error());
    values.push_back(std::move(*v));
  }
  return read_kind_fields(*kind, nullptr, values, JsonValueReader(reader, reader.position()));
}

}  // namespace

std::string_view Connection::kind_name() const { return kKindNames[value.index()]; }

nlohmann::ordered_json Connection::to_json() const {
  // The tag first, then the kind's own fields.
  json_record::Json j = json_record::Json::object();
  j["kind"] = std::string(kind_name());
  std::visit(
      [&](const auto& v) {
        // The record is looked up by the held type, which works because each connection struct
        // occurs once in the tuple; a repeated type would not compile.
        std::get<json_record::Record<std::decay_t<decltype(v)>>>(kind_records()).write_members(v, j);
      },
      value);
  return j;
}

// Accepts the object form and the array form. In {"host": "a", "kind": "network", "port": 9100},
// host is buffered before the kind is known, port after it, and both are then read by the network
// record.
Result<Connection> Connection::read(JsonReader& reader) {
  auto k = reader.peek();
  if (!k) return fail(k.error());
  if (*k == JsonKind::Array) return read_connection_array(reader);
  if (*k != JsonKind::Object) return fail(reader.invalid_type("internally tagged enum Connection"));
  if (auto s = reader.begin_object(); !s) return fail(s.error());
  // The tag may stand anywhere, so the other members are kept until the end.
  std::optional<size_t> kind;
  json_record::Members members;
  for (;;) {
    auto key = reader.next_key();
    if (!key) return fail(key.error());
    // The outer result holds a read error and the inner optional is empty at the end of the
    // object, hence the two dereferences of `key` below.
    if (!*key) break;
    if (**key == "kind") {
      // A second tag is refused before its value is read, even if it would name the same kind.
      if (kind) return fail(reader.error_here("duplicate field `kind`"));
      auto tag = read_kind_tag(reader);
      if (!tag) return fail(tag.error());
      kind = *tag;
      continue;
    }
    auto v = reader.read_value();
    if (!v) return fail(v.error());
    members.emplace_back(std::move(**key), std::move(*v));
  }
  // Known only once the whole object has been read, so an error in any member's JSON is reported
  // ahead of a missing tag.
  if (!kind) return fail(reader.error_here("missing field `kind`"));
  return read_kind_fields(*kind, &members, {}, JsonValueReader(reader, reader.position()));
}

// The index is not checked: `m` must be one of the enumerators.
std::string_view model_name(PrinterModel m) { return kModelNames[static_cast<size_t>(m)]; }
std::string_view model_type_name(PrinterModel m) { return kModelTypeNames[static_cast<size_t>(m)]; }

// The match is exact, including case, and the error for an unknown name lists the accepted ones.
Result<PrinterModel> model_from_name(std::string_view name) {
  for (size_t i = 0; i < kModelNames.size(); ++i) {
    if (kModelNames[i] == name) return static_cast<PrinterModel>(i);
  }
  return fail("unknown variant `{}`, expected {}", name, expected_names(kModelNames));
}

std::string_view orientation_name(Orientation o) { return kOrientationNames[static_cast<size_t>(o)]; }

// Works as model_from_name does: "landscape" gives value 0 and "portrait" 1.
Result<Orientation> orientation_from_name(std::string_view name) {
  for (size_t i = 0; i < kOrientationNames.size(); ++i) {
    if (kOrientationNames[i] == name) return static_cast<Orientation>(i);
  }
  return fail("unknown variant `{}`, expected {}", name, expected_names(kOrientationNames));
}

namespace {

// The positional form must give the values up to `print_width`.
const json_record::Record<PrinterProfile>& profile_record() {
  using json_record::optional, json_record::reading, json_record::required, json_record::WhenNone;
  using P = PrinterProfile;
  // The first six fields run from `id` to `print_width`, so the array form must include `enabled`
  // although the object form may omit it. A field inserted among them would shift the meaning of
  // existing arrays; unset `strip_layout` and `auto_rotate` are not written at all.
  static const json_record::Record<PrinterProfile> record(
      json_record::Form("struct PrinterProfile").positional(6),
      {
          required("id", &P::id),
          required("name", &P::name),
          required("model", &P::model, kModelNames),
          required("connection", &P::connection,
                   reading<Connection>(&Connection::read, [](const Connection& c, json_record::Json& j) { j = c.to_json(); })),
          optional("enabled", &P::enabled),
          required("print_width", &P::print_width),
          optional("print_height", &P::print_height),
          optional("builtin", &P::builtin),
          optional("accepted_paper_types", &P::accepted_paper_types),
          optional("strip_layout", &P::strip_layout, kOrientationNames).when_none(WhenNone::LeftOut),
          optional("auto_rotate", &P::auto_rotate).when_none(WhenNone::LeftOut),
      });
  return record;
}

// The store, or a one-element array holding the list.
const json_record::Record<PrinterStoreData>& store_record() {
  // Calling profile_record() here completes that record first, so at exit it also outlives this
  // one.
  static const json_record::Record<PrinterStoreData> record(
      json_record::Form("struct PrinterStoreData").positional(1),
      {json_record::optional("printers", &PrinterStoreData::printers, json_record::list_of(profile_record().codec()))});
  return record;
}

}  // namespace

// One is added so that 0 can mean no such field: a match at position 0 gives 1.
int PrinterProfile::match_field_name(std::string_view key) {
  auto i = profile_record().find(key);
  return i ? static_cast<int>(*i) + 1 : 0;
}

Result<PrinterProfile> PrinterProfile::read(JsonReader& reader) { return profile_record().read(reader); }

Result<PrinterProfile> PrinterProfile::from_json(std::string_view text) { return profile_record().parse(text); }

nlohmann::ordered_json PrinterProfile::to_ordered_json() const { return profile_record().json(*this); }

// Keys come out sorted, unlike in to_ordered_json, which suits lookups and comparison more than
// text meant to keep the record's order.
nlohmann::json PrinterProfile::to_json_value() const { return profile_record().sorted_json(*this); }

Result<PrinterStoreData> PrinterStoreData::from_json(std::string_view text) { return store_record().parse(text); }

std::string PrinterStoreData::to_json_text(const PrinterStoreData& store) { return store_record().text(store); }

}  // namespace lumivista
