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
#include <optional>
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

    // Holds the picture the claim's record names (as the record gives its
    // path) with the claim, from the moment its worker has read the record:
    // the clean-up keeps it by that name without reading the record, which
    // the filing moves to `done` before the picture. Nothing without a claim.
    void hold_picture(const std::filesystem::path& picture);
    void release();

   private:
    friend class HeldClaims;
    HeldClaims* owner_ = nullptr;
    std::string name_;
    std::optional<std::filesystem::path> picture_;
  };

  // What the workers hold: their claims' file names, and the pictures their
  // records name, as the records give them.
  struct Held {
    std::multiset<std::string> claims;
    std::multiset<std::filesystem::path> pictures;
  };

  HeldClaims() = default;
  HeldClaims(const HeldClaims&) = delete;
  HeldClaims& operator=(const HeldClaims&) = delete;

  // claim_job (or `claimer`, for tests), with the claim recorded just
  // before its rename, both under the lock. Claimed: `hold` holds it from
  // then on. Otherwise, returned or thrown, nothing stays recorded.
  using Claimer = ClaimResult (*)(const std::filesystem::path& job, std::string_view label);
  ClaimResult claim(const std::filesystem::path& job, std::string_view label, Hold& hold,
                    Claimer claimer = &claim_job);

  // Calls `f` with what is held, under the lock: no claim is made
  // meanwhile. A claim held may still end (be filed or given back by its
  // worker) while `f` runs.
  void while_locked(const std::function<void(const Held& held)>& f) const;

 private:
  mutable std::mutex m_;
  Held held_;
};

}  // namespace lumivista
