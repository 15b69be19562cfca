#include "printer/profile.hpp"

#include <array>

#include <fmt/format.h>

#include "common/json_record.hpp"
#include "common/json_write.hpp"

namespace lumivista {

namespace {

using namespace std::string_view_literals;

constexpr std::array<std::string_view, 6> kKindNames = {"serial"sv,      "network"sv,     "usb"sv,
                                                         "bluetooth"sv,   "win_spooler"sv, "win_system"sv};
constexpr std::array<std::string_view, 3> kParityNames = {"none"sv, "even"sv, "odd"sv};
constexpr std::array<std::string_view, 3> kFlowNames = {"none"sv, "hardware"sv, "software"sv};
constexpr std::array<std::string_view, 7> kModelNames = {
    "bixolon_spp_r200"sv, "bixolon_srp350iii"sv, "bixolon_slp_dx423"sv, "zebra_zd230"sv,
    "generic_escpos"sv,   "windows_generic"sv,   "dnp_ds620"sv};
constexpr std::array<std::string_view, 7> kModelTypeNames = {
    "BixolonSppR200"sv, "BixolonSrp350III"sv, "BixolonSlpDx423"sv, "ZebraZd230"sv,
    "GenericEscPos"sv,  "WindowsGeneric"sv,   "DnpDs620"sv};
constexpr std::array<std::string_view, 2> kOrientationNames = {"landscape"sv, "portrait"sv};

// The fields of connection kind `kind`, from buffered members (the object
// form, whose tag may come last) or from the elements after the tag (the
// array form). Every field of a kind is required.
Result<Connection> read_kind_fields(size_t kind, const json_record::Members* members,
                                    std::span<const JsonValue> elements, const JsonValueReader& r) {
  using json_record::required;
  using Serial = SerialConnection;
  static const json_record::Record<Serial> serial(
      json_record::Form("struct variant Connection::Serial").positional(6),
      {
          required("com_port", &Serial::com_port),
          required("baud_rate", &Serial::baud_rate),
          required("data_bits", &Serial::data_bits),
          required("parity", &Serial::parity, kParityNames),
          required("stop_bits", &Serial::stop_bits),
          required("flow_control", &Serial::flow_control, kFlowNames),
      });
  static const json_record::Record<NetworkConnection> network(
      json_record::Form("struct variant Connection::Network").positional(2),
      {required("host", &NetworkConnection::host), required("port", &NetworkConnection::port)});
  static const json_record::Record<UsbConnection> usb(
      json_record::Form("struct variant Connection::Usb").positional(2),
      {required("vendor_id", &UsbConnection::vendor_id), required("product_id", &UsbConnection::product_id)});
  static const json_record::Record<BluetoothConnection> bluetooth(
      json_record::Form("struct variant Connection::Bluetooth").positional(1),
      {required("address", &BluetoothConnection::address)});
  static const json_record::Record<WinSpoolerConnection> win_spooler(
      json_record::Form("struct variant Connection::WinSpooler").positional(1),
      {required("printer_name", &WinSpoolerConnection::printer_name)});
  static const json_record::Record<WinSystemConnection> win_system(
      json_record::Form("struct variant Connection::WinSystem").positional(1),
      {required("printer_name", &WinSystemConnection::printer_name)});

  auto read = [&](const auto& record) -> Result<Connection> {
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
    default: return read(win_system);
  }
}

// The tag's value: a kind name, checked as soon as it is read.
Result<size_t> read_kind_tag(JsonReader& reader) {
  auto k = reader.peek();
  if (!k) return fail(k.error());
  if (*k != JsonKind::String) return fail(reader.invalid_type("variant identifier"));
  return reader.expect_variant(kKindNames);
}

Result<Connection> read_connection_array(JsonReader& reader) {
  if (auto s = reader.begin_array(); !s) return fail(s.error());
  auto more = reader.next_element();
  if (!more) return fail(more.error());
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
  nlohmann::ordered_json j;
  j["kind"] = std::string(kind_name());
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Serial>) {
          j["com_port"] = v.com_port;
          j["baud_rate"] = v.baud_rate;
          j["data_bits"] = v.data_bits;
          j["parity"] = std::string(kParityNames[static_cast<size_t>(v.parity)]);
          j["stop_bits"] = v.stop_bits;
          j["flow_control"] = std::string(kFlowNames[static_cast<size_t>(v.flow_control)]);
        } else if constexpr (std::is_same_v<T, Network>) {
          j["host"] = v.host;
          j["port"] = v.port;
        } else if constexpr (std::is_same_v<T, Usb>) {
          j["vendor_id"] = v.vendor_id;
          j["product_id"] = v.product_id;
        } else if constexpr (std::is_same_v<T, Bluetooth>) {
          j["address"] = v.address;
        } else {
          j["printer_name"] = v.printer_name;
        }
      },
      value);
  return j;
}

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
    if (!*key) break;
    if (**key == "kind") {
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
  if (!kind) return fail(reader.error_here("missing field `kind`"));
  return read_kind_fields(*kind, &members, {}, JsonValueReader(reader, reader.position()));
}

std::string_view model_name(PrinterModel m) { return kModelNames[static_cast<size_t>(m)]; }
std::string_view model_type_name(PrinterModel m) { return kModelTypeNames[static_cast<size_t>(m)]; }

Result<PrinterModel> model_from_name(std::string_view name) {
  for (size_t i = 0; i < kModelNames.size(); ++i) {
    if (kModelNames[i] == name) return static_cast<PrinterModel>(i);
  }
  return fail("unknown variant `{}`, expected {}", name, expected_names(kModelNames));
}

std::string_view orientation_name(Orientation o) { return kOrientationNames[static_cast<size_t>(o)]; }

Result<Orientation> orientation_from_name(std::string_view name) {
  for (size_t i = 0; i < kOrientationNames.size(); ++i) {
    if (kOrientationNames[i] == name) return static_cast<Orientation>(i);
  }
  return fail("unknown variant `{}`, expected {}", name, expected_names(kOrientationNames));
}

namespace {

// The positional form must give the values up to `print_width`.
const json_record::Record<PrinterProfile>& profile_record() {
  using json_record::optional, json_record::reading, json_record::required;
  using P = PrinterProfile;
  static const json_record::Record<PrinterProfile> record(
      json_record::Form("struct PrinterProfile").positional(6),
      {
          required("id", &P::id),
          required("name", &P::name),
          required("model", &P::model, kModelNames),
          required("connection", &P::connection, reading<Connection>(&Connection::read)),
          optional("enabled", &P::enabled),
          required("print_width", &P::print_width),
          optional("print_height", &P::print_height),
          optional("builtin", &P::builtin),
          optional("accepted_paper_types", &P::accepted_paper_types),
          optional("strip_layout", &P::strip_layout, kOrientationNames),
          optional("auto_rotate", &P::auto_rotate),
      });
  return record;
}

// The store, or a one-element array holding the list.
const json_record::Record<PrinterStoreData>& store_record() {
  static const json_record::Record<PrinterStoreData> record(
      json_record::Form("struct PrinterStoreData").positional(1),
      {json_record::optional("printers", &PrinterStoreData::printers, json_record::list_of(profile_record().codec()))});
  return record;
}

}  // namespace

int PrinterProfile::match_field_name(std::string_view key) {
  auto i = profile_record().find(key);
  return i ? static_cast<int>(*i) + 1 : 0;
}

Result<PrinterProfile> PrinterProfile::read(JsonReader& reader) { return profile_record().read(reader); }

Result<PrinterProfile> PrinterProfile::from_json(std::string_view text) { return profile_record().parse(text); }

nlohmann::ordered_json PrinterProfile::to_ordered_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["model"] = std::string(model_name(model));
  j["connection"] = connection.to_json();
  j["enabled"] = enabled;
  j["print_width"] = print_width;
  j["print_height"] = print_height;
  j["builtin"] = builtin;
  if (accepted_paper_types) {
    j["accepted_paper_types"] = *accepted_paper_types;
  } else {
    j["accepted_paper_types"] = nullptr;
  }
  if (strip_layout) j["strip_layout"] = std::string(orientation_name(*strip_layout));
  if (auto_rotate) j["auto_rotate"] = *auto_rotate;
  return j;
}

nlohmann::json PrinterProfile::to_json_value() const {
  return nlohmann::json::parse(to_ordered_json().dump());
}

Result<PrinterStoreData> PrinterStoreData::from_json(std::string_view text) { return store_record().parse(text); }

std::string PrinterStoreData::to_json_text(const PrinterStoreData& store) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : store.printers) list.push_back(p.to_ordered_json());
  nlohmann::ordered_json root;
  root["printers"] = std::move(list);
  return json_write::pretty(root);
}

}  // namespace lumivista
