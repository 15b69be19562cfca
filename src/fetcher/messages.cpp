/*
 * Turns values into the addresses and JSON bodies the fetcher sends, and reply bodies into
 * structs, without any network traffic of its own. The claim loop uses the claim-next functions,
 * and each job task uses the others to claim, download, check and report. Bodies go through
 * sorted_body, and replies through a record description that ties JSON keys to struct members.
 * Apart from those two descriptions, built once, nothing is kept between calls.
 */
#include "fetcher/messages.hpp"

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/json_record.hpp"
#include "common/json_write.hpp"
#include "common/url.hpp"
#include "print_queue/job_address.hpp"

namespace lumivista::fetcher {

namespace {

// Plain `json` objects write their keys in byte order.
std::string sorted_body(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  nlohmann::json body = nlohmann::json::object();
  // Every value is written as a JSON string, and a key listed twice would keep its last value. The
  // order of the list does not matter: location before deviceId still gives deviceId first.
  for (const auto& [key, value] : members) body[std::string(key)] = std::string(value);
  return json_write::compact(body);
}

const json_record::Record<ClaimNextResponse>& claim_next_record() {
  using json_record::optional, json_record::required;
  using R = ClaimNextResponse;
  // jobId is optional so that a reply without a job still parses; names_job then decides whether
  // there is work.
  static const json_record::Record<R> record(json_record::Form("struct ClaimNextResponse"),
                                             {
                                                 required("success", &R::success),
                                                 required("hasJob", &R::has_job),
                                                 optional("jobId", &R::job_id),
                                                 optional("imageUrl", &R::image_url),
                                                 optional("imageHash", &R::image_hash),
                                                 optional("density", &R::density),
                                                 optional("copies", &R::copies),
                                                 optional("paperType", &R::paper_type),
                                                 optional("printerTag", &R::printer_tag),
                                                 optional("paperSize", &R::paper_size),
                                                 optional("borderless", &R::borderless),
                                             });
  return record;
}

const json_record::Record<ClaimResponse>& claim_record() {
  using json_record::optional, json_record::required;
  // Built on the first call and then shared. Several job tasks may read claim replies at once, and
  // C++ runs the initialisation of a local static only once even then.
  static const json_record::Record<ClaimResponse> record(json_record::Form("struct ClaimResponse"),
                                                         {
                                                             required("success", &ClaimResponse::success),
                                                             optional("message", &ClaimResponse::message),
                                                         });
  return record;
}

// Whatever is wrong with a reply, its reader says it in one line.
template <class R>
Result<R> decoded(Result<R> reply) {
  // Shared by both replies so that their errors read alike; for a job claim this error's text also
  // goes to the server in the failure report.
  return std::move(reply).context("error decoding response body");
}

}  // namespace

Result<ClaimNextResponse> ClaimNextResponse::from_json(std::string_view body) {
  return decoded(claim_next_record().parse(body));
}

Result<ClaimResponse> ClaimResponse::from_json(std::string_view body) { return decoded(claim_record().parse(body)); }

http::ClientOptions fetcher_client_options() {
  http::ClientOptions options;
  // Covers image downloads as well, since the same client fetches them: an image at the 50 MiB
  // limit needs about 1.7 MiB per second to arrive in time, and a slower one counts as a failed
  // attempt.
  options.timeout = std::chrono::seconds(30);
  options.follow_redirects = true;
  options.max_redirects = 10;
  options.default_headers = {{"Accept", "*/*"}};
  return options;
}

std::string claim_next_url(std::string_view base) { return url::join(base, "/queue/claim-next"); }

std::optional<std::string> job_claim_url(std::string_view base, std::string_view job_id) {
  // The empty result is passed on, so callers must test it before sending.
  return job_address(base, job_id, "claim");
}

std::optional<std::string> job_status_url(std::string_view base, std::string_view job_id) {
  return job_address(base, job_id, "status");
}

std::string claim_next_body(std::string_view device_id, std::string_view location) {
  return sorted_body({{"deviceId", device_id}, {"location", location}});
}

std::string job_claim_body(std::string_view device_id) { return sorted_body({{"deviceId", device_id}}); }

std::string processing_report_body(std::string_view device_id) {
  // Sent for a job just queued and again for one found waiting in the queue.
  return sorted_body({{"deviceId", device_id}, {"status", "processing"}});
}

std::string failure_report_body(std::string_view device_id, std::string_view error_code,
                                std::string_view error_message) {
  return sorted_body(
      {{"deviceId", device_id}, {"errorCode", error_code}, {"errorMessage", error_message}, {"status", "failed"}});
}

std::string image_address(std::string_view image_base, std::string_view image_url) {
  // The comparison is case-sensitive, so an address with an upper-case scheme is treated as
  // relative and joined to the base.
  if (image_url.starts_with("http://") || image_url.starts_with("https://")) return std::string(image_url);
  if (image_url.starts_with("/")) return url::join(image_base, image_url);
  // Supplies the missing slash: "a/b.png" becomes the base followed by "/a/b.png", and an empty
  // address becomes the base followed by "/".
  return url::join(image_base, "/" + std::string(image_url));
}

bool image_matches_hash(std::string_view body, std::string_view expected_hash) {
  // With no expected hash the digest is not computed at all. Otherwise the texts must be equal
  // byte for byte, so the expected hash has to be in lower case.
  return expected_hash.empty() || digest::sha256_hex(body) == expected_hash;
}

std::string_view failure_code(std::optional<int> last_status) {
  // An empty optional equals no number, so a missing status falls through to the last line, as
  // does 200 after a hash mismatch.
  if (last_status == 404 || last_status == 410) return "IMAGE_NOT_FOUND";
  if (last_status == 403) return "IMAGE_ACCESS_DENIED";
  return "IMAGE_DOWNLOAD_FAILED";
}

}  // namespace lumivista::fetcher
