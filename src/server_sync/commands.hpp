// Remote commands carried by the push-print server's heartbeat replies: an
// instruction's type is matched, its payload read into the record of its
// type, and the matching operation of a command handler carries it out. The
// administration service's handler carries out "set_printer" and answers
// every other operation with a fixed failure text.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivista::server_sync {

enum class AckStatus { Applied, Failed, Restarting };

// "applied", "failed", "restarting": the acknowledgement's and the log's form.
std::string_view ack_status_text(AckStatus status);
// "Applied", "Failed", "Restarting".
std::string_view ack_status_name(AckStatus status);

struct CommandOutcome {
  AckStatus status = AckStatus::Applied;
  std::optional<std::string> details;
  std::optional<uint64_t> applied_settings_version;

  static CommandOutcome applied() { return {}; }
  static CommandOutcome failed(std::string details) { return {AckStatus::Failed, std::move(details), std::nullopt}; }

  bool operator==(const CommandOutcome&) const = default;
};

// One remote command of a heartbeat reply.
struct Instruction {
  std::string command_id;
  std::string type;
  // The payload's JSON text as it arrived: "null" when the key was absent.
  std::string payload = "null";

  bool operator==(const Instruction&) const = default;
};

// The payload records, read from an object by key or from an array by position.
struct RestartPayload {
  std::string target;
  uint32_t delay_sec = 5;
};
struct RestartServicePayload {
  std::string service;
};
struct ClearCachePayload {
  std::string scope;
};
struct MaintenancePayload {
  bool enabled = false;
  std::optional<std::string> message;
};
struct SetPrinterPayload {
  std::string printer_name;
};

// Success, or a failure text.
using CommandResult = std::expected<void, std::string>;
// A settings version, or a failure text.
using VersionResult = std::expected<uint64_t, std::string>;

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // The payload's JSON text, as received.
  virtual VersionResult apply_settings(const std::string& payload) const = 0;
  virtual VersionResult reload_settings() const = 0;
  virtual CommandOutcome restart(RestartPayload payload) const = 0;
  virtual CommandResult restart_service(RestartServicePayload payload) const = 0;
  virtual CommandResult restart_printer() const = 0;
  virtual CommandResult clear_cache(ClearCachePayload payload) const = 0;
  virtual CommandResult set_maintenance(MaintenancePayload payload) const = 0;
  virtual CommandResult set_printer(SetPrinterPayload payload) const = 0;
};

// Carries one instruction out; every fault becomes a Failed outcome.
CommandOutcome dispatch_instruction(const CommandHandler& handler, const Instruction& instruction);

// The instructions whose type is not exactly "restart", then those whose type
// is; each part keeps the reply's order.
struct SplitInstructions {
  std::vector<Instruction> others;
  std::vector<Instruction> restarts;
};
SplitInstructions split_restart_instructions(std::vector<Instruction> instructions);

// The administration service's handler.
class AdminCommandHandler : public CommandHandler {
 public:
  // Writes the printer's profile into the printer store and brings it into
  // effect, or gives the failure text.
  using PrinterSelector = std::function<CommandResult(const std::string& printer_name)>;

  explicit AdminCommandHandler(PrinterSelector select_printer) : select_printer_(std::move(select_printer)) {}

  VersionResult apply_settings(const std::string& payload) const override;
  VersionResult reload_settings() const override;
  CommandOutcome restart(RestartPayload payload) const override;
  CommandResult restart_service(RestartServicePayload payload) const override;
  CommandResult restart_printer() const override;
  CommandResult clear_cache(ClearCachePayload payload) const override;
  CommandResult set_maintenance(MaintenancePayload payload) const override;
  CommandResult set_printer(SetPrinterPayload payload) const override;

 private:
  PrinterSelector select_printer_;
};

// The log target of the administration service's own lines.
inline constexpr std::string_view kAdminLog = "lumivista_admin";

}  // namespace lumivista::server_sync
