// The fetcher's exchanges with the push-print server and the image host: the
// request addresses, the request bodies, the two replies it reads, the image
// address, the image check and the failure code of a job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/http_client.hpp"

namespace lumivista::fetcher {

// The one client's settings: 30 s for a whole request, up to 10 redirects
// followed, Accept "*/*" and no other header of its own.
http::ClientOptions fetcher_client_options();

// Every address is the base followed by the path as plain text: no slash is
// added or removed, so a base ending in "/" gives "//".
std::string claim_next_url(std::string_view base);
// base + "/print/job/" + job id + "/claim" or "/status", the id encoded as one
// path segment; none for an id no address can carry ("." and "..").
std::optional<std::string> job_claim_url(std::string_view base, std::string_view job_id);
std::optional<std::string> job_status_url(std::string_view base, std::string_view job_id);

// Compact JSON bodies, keys in byte order.
std::string claim_next_body(std::string_view device_id, std::string_view location);
std::string job_claim_body(std::string_view device_id);
std::string processing_report_body(std::string_view device_id);
std::string failure_report_body(std::string_view device_id, std::string_view error_code,
                                std::string_view error_message);

// The reply to claim-next. Absent or null texts are none; density and copies
// take 12 and 1 when absent.
struct ClaimNextResponse {
  bool success = false;
  bool has_job = false;
  std::optional<std::string> job_id;
  std::optional<std::string> image_url;
  std::optional<std::string> image_hash;
  uint8_t density = 12;
  uint32_t copies = 1;
  std::optional<std::string> paper_type;
  std::optional<std::string> printer_tag;
  std::optional<std::string> paper_size;
  std::optional<bool> borderless;

  // The whole body as one record; a body that is not one fails with the
  // outermost line "error decoding response body" over the reader's text.
  static Result<ClaimNextResponse> from_json(std::string_view body);

  // A job was handed out: hasJob true and a job id (an empty one included).
  bool names_job() const { return has_job && job_id.has_value(); }

  bool operator==(const ClaimNextResponse&) const = default;
};

// The reply to a job claim.
struct ClaimResponse {
  bool success = false;
  std::optional<std::string> message;

  static Result<ClaimResponse> from_json(std::string_view body);

  bool operator==(const ClaimResponse&) const = default;
};

// The download address of an image: an address starting with "http://" or
// "https://" (exact bytes) as it is, anything else joined to the image base
// with one "/" between them.
std::string image_address(std::string_view image_base, std::string_view image_url);

// Whether a downloaded body is the image: any body when the expected hash is
// empty, else its SHA-256 in lower-case hexadecimal must equal the hash.
bool image_matches_hash(std::string_view body, std::string_view expected_hash);

// The failure code of a job, from the HTTP status its last download attempt
// ended with: 404 and 410 give "IMAGE_NOT_FOUND", 403 "IMAGE_ACCESS_DENIED",
// and everything else (no status at all included) "IMAGE_DOWNLOAD_FAILED".
std::string_view failure_code(std::optional<int> last_status);

}  // namespace lumivista::fetcher
