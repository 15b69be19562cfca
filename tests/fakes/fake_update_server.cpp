/*
 * Serves a manifest and an archive over HTTP from two stored replies. The handlers run on the
 * server's threads and copy the current reply under the mutex at each request, so a test can
 * replace either one while the server runs. publish ties the two together by writing the archive's
 * SHA-256 into the manifest.
 */
#include "fakes/fake_update_server.hpp"

#include <nlohmann/json.hpp>

#include "common/digest.hpp"

namespace lumivista::test {

FakeUpdateServer::FakeUpdateServer() {
  http_.on("GET", "/lumivista/latest.json", [this](const RecordedRequest&) {
    std::lock_guard l(mutex_);
    return manifest_;
  });
  http_.on("GET", "/lumivista/update.zip", [this](const RecordedRequest&) {
    std::lock_guard l(mutex_);
    return archive_;
  });
}

std::string FakeUpdateServer::manifest_json(const std::string& version, const std::string& zip_url,
                                            const std::string& sha256, const std::string& notes) {
  nlohmann::ordered_json j;
  j["version"] = version;
  j["zip_url"] = zip_url;
  // An empty digest drops the key instead of sending "". publish always includes it, since even an
  // empty archive hashes to 64 hex digits.
  if (!sha256.empty()) j["sha256"] = sha256;
  if (!notes.empty()) j["notes"] = notes;
  return j.dump();
}

void FakeUpdateServer::publish(const std::string& version, const std::string& archive, const std::string& notes) {
  set_manifest(Reply::json(200, manifest_json(version, archive_url(), digest::sha256_hex(archive), notes)));
  Reply zip = Reply::text(200, archive);
  zip.content_type = "application/zip";
  set_archive(zip);
}

void FakeUpdateServer::set_manifest(Reply reply) {
  std::lock_guard l(mutex_);
  manifest_ = std::move(reply);
}

void FakeUpdateServer::set_archive(Reply reply) {
  std::lock_guard l(mutex_);
  archive_ = std::move(reply);
}

size_t FakeUpdateServer::count(const std::string& path) const {
  size_t n = 0;
  // Looks only at the path, so a request answered with a 404 counts like any other.
  for (const auto& r : http_.requests()) n += r.path == path ? 1 : 0;
  return n;
}

size_t FakeUpdateServer::manifest_requests() const { return count("/lumivista/latest.json"); }
size_t FakeUpdateServer::archive_requests() const { return count("/lumivista/update.zip"); }

}  // namespace lumivista::test
