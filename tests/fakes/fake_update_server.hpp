// The central server's update files on 127.0.0.1: the manifest at
// "/lumivista/latest.json" and an archive at "/lumivista/update.zip", each
// replaceable by any answer (a 404, a slow or cut reply, a redirect).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "fakes/fake_http_server.hpp"

namespace lumivista::test {

class FakeUpdateServer {
 public:
  FakeUpdateServer();
  // The server's threads use the members below: it stops before they go.
  ~FakeUpdateServer() { http_.stop(); }

  // The base address, as `[central] base_url` names it.
  std::string base_url() const { return http_.base_url(); }
  std::string manifest_url() const { return http_.url("/lumivista/latest.json"); }
  std::string archive_url() const { return http_.url("/lumivista/update.zip"); }

  // A manifest object; keys with an empty value are left out.
  static std::string manifest_json(const std::string& version, const std::string& zip_url, const std::string& sha256,
                                   const std::string& notes = "");

  // Serves `archive` and a manifest naming it with its true digest.
  void publish(const std::string& version, const std::string& archive, const std::string& notes = "");
  void set_manifest(Reply reply);
  void set_archive(Reply reply);

  size_t manifest_requests() const;
  size_t archive_requests() const;
  FakeHttpServer& http() { return http_; }

 private:
  size_t count(const std::string& path) const;

  FakeHttpServer http_;
  mutable std::mutex mutex_;
  Reply manifest_ = Reply::text(404, "");
  Reply archive_ = Reply::text(404, "");
};

}  // namespace lumivista::test
