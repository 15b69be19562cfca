// Job status reports: one fire-and-forget POST to the server a job names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.hpp"
#include "print_queue/job_address.hpp"

namespace lumivista {

// server_url + "/print/job/" + job_id + "/status" (see `job_address`).
std::optional<std::string> job_status_url(std::string_view server_url, std::string_view job_id);

// Sends the report and waits for it to end; its outcome is dropped, nothing is
// logged and nothing is retried.
void send_job_status_report(const http::Client& client, std::string_view server_url, std::string_view job_id,
                            std::string_view device_id, std::string_view printer_id, std::string_view status,
                            const std::optional<std::string>& reason = std::nullopt);

}  // namespace lumivista
