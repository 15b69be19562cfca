#include "print_queue/held_claims.hpp"

#include <utility>

namespace lumivista {

HeldClaims::Hold& HeldClaims::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

void HeldClaims::Hold::release() {
  if (!owner_) return;
  {
    std::lock_guard l(owner_->m_);
    if (auto it = owner_->held_.find(name_); it != owner_->held_.end()) owner_->held_.erase(it);
  }
  owner_ = nullptr;
}

ClaimResult HeldClaims::claim(const std::filesystem::path& job, std::string_view label, Hold& hold) {
  hold.release();
  std::string name = claim_path(job, label).filename().string();
  std::lock_guard l(m_);
  auto it = held_.insert(name);
  ClaimResult r = claim_job(job, label);
  if (r.kind != ClaimResult::Kind::Claimed) {
    held_.erase(it);
    return r;
  }
  hold.owner_ = this;
  hold.name_ = std::move(name);
  return r;
}

void HeldClaims::while_locked(const std::function<void(const std::multiset<std::string>& held)>& f) const {
  std::lock_guard l(m_);
  f(held_);
}

}  // namespace lumivista
