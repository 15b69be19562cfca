/*
 * Derives a job's status address through job_address and posts one report body to it.
 */
#include "printer/reports.hpp"

#include "print_queue/job_address.hpp"

namespace lumivista {

std::optional<std::string> job_status_url(std::string_view server_url, std::string_view job_id) {
  return job_address(server_url, job_id, "status");
}

void send_job_status_report(const http::Client& client, std::string_view server_url, std::string_view job_id,
                            std::string_view device_id, std::string_view printer_id, std::string_view status,
                            const std::optional<std::string>& reason) {
  auto address = job_status_url(server_url, job_id);
  // With no usable address there is nowhere to post, so the report is dropped here without a
  // trace, like a failed post.
  if (!address) return;
  (void)client.post_json(*address, job_status_body(device_id, printer_id, status, reason));
}

}  // namespace lumivista
