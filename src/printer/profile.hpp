// Printer profile, printer connection and printer store records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace lumivista {

class JsonReader;
struct BixolonConfig;

enum class Parity : uint8_t { None, Even, Odd };
enum class FlowControl : uint8_t { None, Hardware, Software };

// The kinds of connection, each with its fields in declared order.
struct SerialConnection {
  std::string com_port;
  uint32_t baud_rate = 0;
  uint8_t data_bits = 0;
  Parity parity = Parity::None;
  uint8_t stop_bits = 0;
  FlowControl flow_control = FlowControl::None;
  bool operator==(const SerialConnection&) const = default;
};
struct NetworkConnection {
  std::string host;
  uint16_t port = 0;
  bool operator==(const NetworkConnection&) const = default;
};
struct UsbConnection {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  bool operator==(const UsbConnection&) const = default;
};
struct BluetoothConnection {
  std::string address;
  bool operator==(const BluetoothConnection&) const = default;
};
struct WinSpoolerConnection {
  std::string printer_name;
  bool operator==(const WinSpoolerConnection&) const = default;
};
struct WinSystemConnection {
  std::string printer_name;
  bool operator==(const WinSystemConnection&) const = default;
};

struct Connection {
  using Serial = SerialConnection;
  using Network = NetworkConnection;
  using Usb = UsbConnection;
  using Bluetooth = BluetoothConnection;
  using WinSpooler = WinSpoolerConnection;
  using WinSystem = WinSystemConnection;

  std::variant<Serial, Network, Usb, Bluetooth, WinSpooler, WinSystem> value;

  // The stored kind name: "serial", "network", "usb", "bluetooth", "win_spooler", "win_system".
  std::string_view kind_name() const;
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }

  // Writes "kind" first, then the kind's fields in declared order.
  nlohmann::ordered_json to_json() const;
  // Reads one connection value; the failure text carries line and column.
  static Result<Connection> read(JsonReader& reader);

  bool operator==(const Connection&) const = default;
};

enum class PrinterModel : uint8_t {
  BixolonSppR200,
  BixolonSrp350III,
  BixolonSlpDx423,
  ZebraZd230,
  GenericEscPos,
  WindowsGeneric,
  DnpDs620,
};

// "bixolon_spp_r200", ... as stored.
std::string_view model_name(PrinterModel m);
// "BixolonSppR200", ... as log lines show a model.
std::string_view model_type_name(PrinterModel m);
Result<PrinterModel> model_from_name(std::string_view name);

enum class Orientation : uint8_t { Landscape, Portrait };
std::string_view orientation_name(Orientation o);
Result<Orientation> orientation_from_name(std::string_view name);

struct PrinterProfile {
  std::string id;
  std::string name;
  PrinterModel model = PrinterModel::GenericEscPos;
  Connection connection;
  bool enabled = true;
  uint32_t print_width = 0;
  uint32_t print_height = 0;
  bool builtin = false;
  std::optional<std::vector<std::string>> accepted_paper_types;
  std::optional<Orientation> strip_layout;
  std::optional<bool> auto_rotate;

  // A new profile with the model's default print size, enabled, not built in.
  static PrinterProfile create(std::string id, std::string name, PrinterModel model, Connection connection);
  // The profile that stands in for the legacy [bixolon] section.
  static PrinterProfile default_profile(const BixolonConfig& bixolon);

  // Field number 1..11 for an exact key, 0 for any other key.
  static int match_field_name(std::string_view key);

  // Reads one profile object; the failure text carries line and column.
  static Result<PrinterProfile> read(JsonReader& reader);
  static Result<PrinterProfile> from_json(std::string_view text);
  // Declared key order.
  nlohmann::ordered_json to_ordered_json() const;
  // Generic JSON value: keys come out sorted when written.
  nlohmann::json to_json_value() const;

  bool operator==(const PrinterProfile&) const = default;
};

struct PrinterStoreData {
  std::vector<PrinterProfile> printers;

  static Result<PrinterStoreData> from_json(std::string_view text);
  // The text form of printers.json: pretty, two spaces, no final newline.
  static std::string to_json_text(const PrinterStoreData& store);

  bool operator==(const PrinterStoreData&) const = default;
};

}  // namespace lumivista
