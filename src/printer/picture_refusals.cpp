/*
 * Keeps one record per job name with a flag for each worker that refused it. Recording a refusal
 * and deciding whether it was the last one happen under the same lock, so workers refusing
 * together can't both be told to leave the job.
 */
#include "printer/picture_refusals.hpp"

#include <algorithm>

#include "print_queue/maintenance.hpp"

namespace lumivista {

bool accepts_paper_type(const std::optional<std::vector<std::string>>& accepted, std::string_view paper_type) {
  return !accepted || std::find(accepted->begin(), accepted->end(), paper_type) != accepted->end();
}

PictureRefusals::PictureRefusals(std::vector<std::optional<std::vector<std::string>>> accepted)
    : accepted_(std::move(accepted)) {}

bool PictureRefusals::refuse(const Job& job, size_t worker, std::string_view paper_type,
                             std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::erase_if(jobs_, [&](const auto& j) { return now - j.second.written > kPendingMaxAge; });
  auto [it, added] = jobs_.try_emplace(job.name);
  Refusal& r = it->second;
  // Another write time means a new job under the old name, so earlier refusals don't count.
  if (!added && r.written != job.written) r = Refusal{};
  r.written = job.written;
  r.by.resize(accepted_.size());
  if (worker < r.by.size()) r.by[worker] = true;
  for (size_t i = 0; i < accepted_.size(); ++i) {
    // With workers 0 and 1 both accepting "photo", the refusal of 0 gives false here and that of 1
    // then gives true.
    if (!r.by[i] && accepts_paper_type(accepted_[i], paper_type)) return false;
  }
  jobs_.erase(it);
  return true;
}

bool PictureRefusals::refused(const Job& job, size_t worker) const {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(job.name);
  return it != jobs_.end() && it->second.written == job.written && worker < it->second.by.size() &&
         it->second.by[worker];
}

void PictureRefusals::forget(const std::string& name) {
  std::lock_guard lock(mutex_);
  jobs_.erase(name);
}

bool PictureRefusals::empty() const {
  std::lock_guard lock(mutex_);
  return jobs_.empty();
}

}  // namespace lumivista
