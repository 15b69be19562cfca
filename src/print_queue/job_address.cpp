/*
 * Builds the address and the JSON body for telling the push-print server about a job, as string
 * work only: nothing here sends anything.
 */
#include "print_queue/job_address.hpp"

#include <nlohmann/json.hpp>

#include "common/json_write.hpp"
#include "common/url.hpp"

namespace lumivista {

std::optional<std::string> job_address(std::string_view server_url, std::string_view job_id, std::string_view action) {
  if (job_id == "." || job_id == "..") return std::nullopt;
  // The encoding keeps `action` the last segment: an id of `a/b` becomes `a%2Fb`, so its slash
  // adds no level.
  return url::join(server_url, "/print/job/" + url::encode_path_segment(job_id) + "/" + std::string(action));
}

std::string job_status_body(std::string_view device_id, std::string_view printer_id, std::string_view status,
                            const std::optional<std::string>& reason) {
  nlohmann::json body = nlohmann::json::object();  // keys come out in byte order
  body["deviceId"] = std::string(device_id);
  body["printer_id"] = std::string(printer_id);
  if (reason) body["reason"] = *reason;
  body["status"] = std::string(status);
  return json_write::compact(body);
}

}  // namespace lumivista
