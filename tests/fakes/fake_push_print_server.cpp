#include "fakes/fake_push_print_server.hpp"

namespace lumivista::test {

FakePushPrintServer::FakePushPrintServer(std::string base_path) : base_path_(std::move(base_path)) {
  // Reports may arrive under any path (a doubled slash, an encoded id), so
  // every request gets the same answer and the test reads the raw target.
  http_.on_any([this](const RecordedRequest&) {
    std::lock_guard l(mutex_);
    return reply_;
  });
}

void FakePushPrintServer::reply_with(Reply reply) {
  std::lock_guard l(mutex_);
  reply_ = std::move(reply);
}

}  // namespace lumivista::test
