// The claims the workers of one running service hold in its `pending`
// folder. A worker's claim is recorded, under the lock the queue's clean-up
// shares, as it is made, and stays held until the worker's handling of the
// job has ended, however it ends; the clean-up looks at what is held and
// gives back or deletes under the same lock, so it never takes a claim in
// hand, however long the print lasts and whatever the wall clock does.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "print_queue/queue.hpp"

namespace lumivista {

class HeldClaims {
 public:
  // One worker's hold on one claim: released when it ends.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept { *this = std::move(other); }
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    void release();

   private:
    friend class HeldClaims;
    HeldClaims* owner_ = nullptr;
    std::string name_;
  };

  HeldClaims() = default;
  HeldClaims(const HeldClaims&) = delete;
  HeldClaims& operator=(const HeldClaims&) = delete;

  // claim_job, with the claim recorded just before its rename, both under
  // the lock. Claimed: `hold` holds it from then on. Otherwise nothing stays
  // recorded.
  ClaimResult claim(const std::filesystem::path& job, std::string_view label, Hold& hold);

  // Calls `f` with the file names of the claims held, under the lock: no
  // claim is made meanwhile. A claim held may still end (be filed or given
  // back by its worker) while `f` runs.
  void while_locked(const std::function<void(const std::multiset<std::string>& held)>& f) const;

 private:
  mutable std::mutex m_;
  std::multiset<std::string> held_;
};

}  // namespace lumivista
