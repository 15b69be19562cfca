#include "printer/profile.hpp"

#include <array>

#include <fmt/format.h>

#include "common/json_reader.hpp"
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

// Field names of each connection kind, in declared order.
constexpr std::array<std::array<std::string_view, 6>, 6> kKindFields = {{
    {"com_port"sv, "baud_rate"sv, "data_bits"sv, "parity"sv, "stop_bits"sv, "flow_control"sv},
    {"host"sv, "port"sv},
    {"vendor_id"sv, "product_id"sv},
    {"address"sv},
    {"printer_name"sv},
    {"printer_name"sv},
}};
constexpr std::array<size_t, 6> kKindFieldCount = {6, 2, 2, 1, 1, 1};
constexpr std::array<std::string_view, 6> kKindStruct = {
    "struct variant Connection::Serial with 6 elements"sv,
    "struct variant Connection::Network with 2 elements"sv,
    "struct variant Connection::Usb with 2 elements"sv,
    "struct variant Connection::Bluetooth with 1 element"sv,
    "struct variant Connection::WinSpooler with 1 element"sv,
    "struct variant Connection::WinSystem with 1 element"sv,
};

constexpr std::array<std::string_view, 11> kProfileFields = {
    "id"sv,           "name"sv,    "model"sv,   "connection"sv,           "enabled"sv,     "print_width"sv,
    "print_height"sv, "builtin"sv, "accepted_paper_types"sv, "strip_layout"sv, "auto_rotate"sv};

// Fills the kind's fields from buffered values, one per declared field
// (null pointer: not given).
Result<Connection> build_connection(size_t kind, const std::array<const JsonValue*, 6>& fields,
                                    const JsonValueReader& r) {
  auto text = [&](size_t i) { return r.string(*fields[i]); };
  auto uint = [&](size_t i, uint64_t max, std::string_view tn) { return r.unsigned_int(*fields[i], max, tn); };
  Connection c;
  switch (kind) {
    case 0: {
      Connection::Serial s;
      auto port = text(0);
      if (!port) return fail(port.error());
      auto baud = uint(1, UINT32_MAX, "u32");
      if (!baud) return fail(baud.error());
      auto data = uint(2, UINT8_MAX, "u8");
      if (!data) return fail(data.error());
      auto parity = r.variant(*fields[3], kParityNames);
      if (!parity) return fail(parity.error());
      auto stop = uint(4, UINT8_MAX, "u8");
      if (!stop) return fail(stop.error());
      auto flow = r.variant(*fields[5], kFlowNames);
      if (!flow) return fail(flow.error());
      s.com_port = *port;
      s.baud_rate = static_cast<uint32_t>(*baud);
      s.data_bits = static_cast<uint8_t>(*data);
      s.parity = static_cast<Parity>(*parity);
      s.stop_bits = static_cast<uint8_t>(*stop);
      s.flow_control = static_cast<FlowControl>(*flow);
      c.value = s;
      break;
    }
    case 1: {
      auto host = text(0);
      if (!host) return fail(host.error());
      auto port = uint(1, UINT16_MAX, "u16");
      if (!port) return fail(port.error());
      c.value = Connection::Network{*host, static_cast<uint16_t>(*port)};
      break;
    }
    case 2: {
      auto vendor = uint(0, UINT16_MAX, "u16");
      if (!vendor) return fail(vendor.error());
      auto product = uint(1, UINT16_MAX, "u16");
      if (!product) return fail(product.error());
      c.value = Connection::Usb{static_cast<uint16_t>(*vendor), static_cast<uint16_t>(*product)};
      break;
    }
    default: {
      auto t = text(0);
      if (!t) return fail(t.error());
      if (kind == 3) c.value = Connection::Bluetooth{*t};
      if (kind == 4) c.value = Connection::WinSpooler{*t};
      if (kind == 5) c.value = Connection::WinSystem{*t};
    }
  }
  return c;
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
  size_t want = kKindFieldCount[*kind];
  if (values.size() < want) {
    return fail(reader.error_here(fmt::format("invalid length {}, expected {}", values.size(), kKindStruct[*kind])));
  }
  if (values.size() > want) {
    return fail(reader.error_here(want == 1 ? fmt::format("invalid length {}, expected 1 element in sequence", values.size())
                                            : fmt::format("invalid length {}, expected {} elements in sequence",
                                                          values.size(), want)));
  }
  std::array<const JsonValue*, 6> fields{};
  for (size_t i = 0; i < want; ++i) fields[i] = &values[i];
  return build_connection(*kind, fields, JsonValueReader(reader, reader.position()));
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
  std::vector<std::pair<std::string, JsonValue>> members;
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
  JsonValueReader r(reader, reader.position());
  const auto& names = kKindFields[*kind];
  size_t count = kKindFieldCount[*kind];
  std::array<const JsonValue*, 6> fields{};
  for (const auto& [name, v] : members) {
    for (size_t i = 0; i < count; ++i) {
      if (name != names[i]) continue;
      if (fields[i]) return fail(r.fail_here(fmt::format("duplicate field `{}`", name)));
      fields[i] = &v;
      // Checked as the member comes, so a wrong value is reported before a
      // missing field.
      Result<uint64_t> check = uint64_t{0};
      std::string_view field = names[i];
      if (field == "com_port" || field == "host" || field == "address" || field == "printer_name") {
        auto s = r.string(v);
        if (!s) return fail(s.error());
      } else if (field == "parity") {
        auto p = r.variant(v, kParityNames);
        if (!p) return fail(p.error());
      } else if (field == "flow_control") {
        auto f = r.variant(v, kFlowNames);
        if (!f) return fail(f.error());
      } else if (field == "baud_rate") {
        check = r.unsigned_int(v, UINT32_MAX, "u32");
      } else if (field == "data_bits" || field == "stop_bits") {
        check = r.unsigned_int(v, UINT8_MAX, "u8");
      } else {
        check = r.unsigned_int(v, UINT16_MAX, "u16");
      }
      if (!check) return fail(check.error());
      break;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (!fields[i]) return fail(r.fail_here(fmt::format("missing field `{}`", names[i])));
  }
  return build_connection(*kind, fields, r);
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

int PrinterProfile::match_field_name(std::string_view key) {
  for (size_t i = 0; i < kProfileFields.size(); ++i) {
    if (kProfileFields[i] == key) return static_cast<int>(i + 1);
  }
  return 0;
}

namespace {

// Reads field `n` (1..11) of a profile from the reader into `p`.
Status read_profile_field(JsonReader& reader, int n, PrinterProfile& p) {
  switch (n) {
    case 1:
    case 2: {
      auto s = reader.expect_string();
      if (!s) return fail(s.error());
      (n == 1 ? p.id : p.name) = std::move(*s);
      return ok();
    }
    case 3: {
      auto m = reader.expect_variant(kModelNames);
      if (!m) return fail(m.error());
      p.model = static_cast<PrinterModel>(*m);
      return ok();
    }
    case 4: {
      auto c = Connection::read(reader);
      if (!c) return fail(c.error());
      p.connection = std::move(*c);
      return ok();
    }
    case 5:
    case 8: {
      auto b = reader.expect_bool();
      if (!b) return fail(b.error());
      (n == 5 ? p.enabled : p.builtin) = *b;
      return ok();
    }
    case 6:
    case 7: {
      auto u = reader.expect_unsigned(UINT32_MAX, "u32");
      if (!u) return fail(u.error());
      (n == 6 ? p.print_width : p.print_height) = static_cast<uint32_t>(*u);
      return ok();
    }
    case 9: {
      auto null = reader.take_null();
      if (!null) return fail(null.error());
      if (*null) {
        p.accepted_paper_types.reset();
        return ok();
      }
      auto k = reader.peek();
      if (!k) return fail(k.error());
      if (*k != JsonKind::Array) return fail(reader.invalid_type("a sequence"));
      if (auto s = reader.begin_array(); !s) return s;
      std::vector<std::string> types;
      for (;;) {
        auto more = reader.next_element();
        if (!more) return fail(more.error());
        if (!*more) break;
        auto s = reader.expect_string();
        if (!s) return fail(s.error());
        types.push_back(std::move(*s));
      }
      p.accepted_paper_types = std::move(types);
      return ok();
    }
    case 10: {
      auto null = reader.take_null();
      if (!null) return fail(null.error());
      if (*null) {
        p.strip_layout.reset();
        return ok();
      }
      auto o = reader.expect_variant(kOrientationNames);
      if (!o) return fail(o.error());
      p.strip_layout = static_cast<Orientation>(*o);
      return ok();
    }
    case 11: {
      auto null = reader.take_null();
      if (!null) return fail(null.error());
      if (*null) {
        p.auto_rotate.reset();
        return ok();
      }
      auto b = reader.expect_bool();
      if (!b) return fail(b.error());
      p.auto_rotate = *b;
      return ok();
    }
  }
  return ok();
}

Result<PrinterProfile> read_profile_array(JsonReader& reader) {
  if (auto s = reader.begin_array(); !s) return fail(s.error());
  PrinterProfile p;
  int n = 0;
  for (;;) {
    auto more = reader.next_element();
    if (!more) return fail(more.error());
    if (!*more) break;
    if (n == 11) return fail(reader.error_at_peek("trailing characters"));
    ++n;
    if (auto s = read_profile_field(reader, n, p); !s) return fail(s.error());
  }
  // The first six values must be there; the rest take their defaults.
  if (n < 6) {
    return fail(reader.error_here(fmt::format("invalid length {}, expected struct PrinterProfile with 11 elements", n)));
  }
  return p;
}

}  // namespace

Result<PrinterProfile> PrinterProfile::read(JsonReader& reader) {
  auto k = reader.peek();
  if (!k) return fail(k.error());
  if (*k == JsonKind::Array) return read_profile_array(reader);
  if (*k != JsonKind::Object) return fail(reader.invalid_type("struct PrinterProfile"));
  if (auto s = reader.begin_object(); !s) return fail(s.error());
  PrinterProfile p;
  std::array<bool, 12> seen{};
  for (;;) {
    auto key = reader.next_key();
    if (!key) return fail(key.error());
    if (!*key) break;
    int n = match_field_name(**key);
    if (n == 0) {
      if (auto s = reader.skip_value(); !s) return fail(s.error());
      continue;
    }
    if (seen[static_cast<size_t>(n)]) return fail(reader.error_here(fmt::format("duplicate field `{}`", **key)));
    seen[static_cast<size_t>(n)] = true;
    if (auto s = read_profile_field(reader, n, p); !s) return fail(s.error());
  }
  for (int n : {1, 2, 3, 4, 6}) {
    if (!seen[static_cast<size_t>(n)]) {
      return fail(reader.error_here(fmt::format("missing field `{}`", kProfileFields[static_cast<size_t>(n - 1)])));
    }
  }
  return p;
}

Result<PrinterProfile> PrinterProfile::from_json(std::string_view text) {
  JsonReader reader(text);
  auto p = read(reader);
  if (!p) return p;
  if (auto s = reader.finish(); !s) return fail(s.error());
  return p;
}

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

Result<PrinterStoreData> PrinterStoreData::from_json(std::string_view text) {
  JsonReader reader(text);
  auto k = reader.peek();
  if (!k) return fail(k.error());
  PrinterStoreData store;
  auto read_list = [&]() -> Status {
    auto lk = reader.peek();
    if (!lk) return fail(lk.error());
    if (*lk != JsonKind::Array) return fail(reader.invalid_type("a sequence"));
    if (auto s = reader.begin_array(); !s) return s;
    for (;;) {
      auto more = reader.next_element();
      if (!more) return fail(more.error());
      if (!*more) break;
      auto p = PrinterProfile::read(reader);
      if (!p) return fail(p.error());
      store.printers.push_back(std::move(*p));
    }
    return ok();
  };
  if (*k == JsonKind::Array) {
    // The store as a one-element array holding the list.
    if (auto s = reader.begin_array(); !s) return fail(s.error());
    auto more = reader.next_element();
    if (!more) return fail(more.error());
    if (!*more) return fail(reader.error_here("invalid length 0, expected struct PrinterStoreData with 1 element"));
    if (auto s = read_list(); !s) return fail(s.error());
    auto end = reader.next_element();
    if (!end) return fail(end.error());
    if (*end) return fail(reader.error_at_peek("trailing characters"));
  } else if (*k != JsonKind::Object) {
    return fail(reader.invalid_type("struct PrinterStoreData"));
  } else {
    if (auto s = reader.begin_object(); !s) return fail(s.error());
    bool seen = false;
    for (;;) {
      auto key = reader.next_key();
      if (!key) return fail(key.error());
      if (!*key) break;
      if (**key != "printers") {
        if (auto s = reader.skip_value(); !s) return fail(s.error());
        continue;
      }
      if (seen) return fail(reader.error_here("duplicate field `printers`"));
      seen = true;
      if (auto s = read_list(); !s) return fail(s.error());
    }
  }
  if (auto s = reader.finish(); !s) return fail(s.error());
  return store;
}

std::string PrinterStoreData::to_json_text(const PrinterStoreData& store) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : store.printers) list.push_back(p.to_ordered_json());
  nlohmann::ordered_json root;
  root["printers"] = std::move(list);
  return json_write::pretty(root);
}

}  // namespace lumivista
