// The kiosk's waiting tickets: one per style job, numbered from 1 for the
// life of the server, kept in memory only, at most 100 of them. Every change
// is announced to the ticket event streams, which send a fresh snapshot
// (made once per change however many streams are open). The queue also owns
// the HTTP client the kiosk's style work shares.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/http_client.hpp"
#include "http_server/push_stream.hpp"

namespace lumivista::web_admin {

enum class TicketStatus : uint8_t { Waiting, Processing, Done, Failed };

// "waiting", "processing", "done", "failed".
std::string_view ticket_status_name(TicketStatus status);

struct Ticket {
  uint32_t ticket = 0;
  std::optional<std::string> ticket_label;
  std::string session_id;
  std::string style_id;
  std::string style_name;
  TicketStatus status = TicketStatus::Waiting;
  uint64_t created_at = 0;  // Unix seconds; 0 before 1970
  std::optional<std::string> image_url;
  std::optional<std::string> error;

  // Waiting and processing tickets are open; done and failed are finished.
  bool is_open() const { return status == TicketStatus::Waiting || status == TicketStatus::Processing; }
  bool operator==(const Ticket&) const = default;
};

struct KioskQueueOptions {
  // The shared client's time-out for a whole request, unless a request sets its own.
  http::Millis client_timeout{std::chrono::seconds(120)};
  // Silence on an event stream after which a keep-alive comment goes out.
  std::chrono::milliseconds keep_alive{std::chrono::seconds(15)};
  // Event streams open at once, and from one address (but the machine's
  // own); one more is refused.
  size_t max_streams = 4096;
  size_t max_streams_per_address = 32;
  const Clock* clock = &Clock::system();
};

class KioskQueue {
 public:
  static constexpr size_t kMaxTickets = 100;
  static constexpr size_t kSnapshotSize = 12;

  // Fails with "kiosk HTTP 클라이언트 생성 실패: " and the cause when the
  // client cannot be built.
  static Result<std::shared_ptr<KioskQueue>> create(KioskQueueOptions options = {});

  // A new waiting ticket; returns its number.
  uint32_t enqueue(std::string style_id, std::string style_name, std::string session_id);
  void set_ticket_label(uint32_t ticket, std::string label);
  // Sets the status and replaces the error (none clears it).
  void update_status(uint32_t ticket, TicketStatus status, std::optional<std::string> error);
  void set_status(uint32_t ticket, TicketStatus status) { update_status(ticket, status, std::nullopt); }
  // Sends no notification: the done status that follows announces it.
  void set_image_url(uint32_t ticket, std::string url);

  // The newest twelve tickets, newest first.
  std::vector<Ticket> snapshot() const;
  // The same as serialize_tickets_json gives it, made once per change
  // however many streams send it.
  std::string snapshot_json() const;
  // Open tickets with a lower number than `ticket`.
  size_t count_ahead(uint32_t ticket) const;
  // Whether a ticket in the list has exactly this result address.
  bool has_image_url(std::string_view url) const;

  const http::Client& client() const { return client_; }
  // The ticket event streams' source: "data: " and the snapshot's JSON,
  // then an empty line; the keep-alive comment after a silence.
  const std::shared_ptr<http_server::PushSource>& events() const { return events_; }
  const KioskQueueOptions& options() const { return options_; }

 private:
  KioskQueue(KioskQueueOptions options, http::Client client);
  std::vector<Ticket> newest_locked() const;  // under mutex_

  KioskQueueOptions options_;
  http::Client client_;
  std::shared_ptr<http_server::PushSource> events_;
  mutable std::mutex mutex_;
  std::vector<Ticket> tickets_;
  mutable std::optional<std::string> snapshot_json_;  // emptied by every change
  std::atomic<uint32_t> next_{1};
};

// The ticket list as the event stream sends it: compact, keys in field order,
// unset optional keys left out.
std::string serialize_tickets_json(const std::vector<Ticket>& tickets);
// The same list as a JSON value (its objects' keys in byte order).
nlohmann::json tickets_json_value(const std::vector<Ticket>& tickets);

}  // namespace lumivista::web_admin
