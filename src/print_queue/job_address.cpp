#include "print_queue/job_address.hpp"

#include "common/url.hpp"

namespace lumivista {

std::optional<std::string> job_address(std::string_view server_url, std::string_view job_id, std::string_view action) {
  if (job_id == "." || job_id == "..") return std::nullopt;
  return url::join(server_url, "/print/job/" + url::encode_path_segment(job_id) + "/" + std::string(action));
}

}  // namespace lumivista
