#pragma once
// A request from another thread to stop a long computation early. The computation polls it where
// stopping is cheap (before each route search) and then gives up with an error of kCancelledText;
// what it returns after that is never used.

#include <atomic>
#include <string_view>

namespace zephrun_routing {

inline constexpr std::string_view kCancelledText = "cancelled";

class CancelToken {
 public:
  // Never cancelled.
  CancelToken() = default;
  // Cancelled once `flag` is true; the flag must outlive the computation.
  explicit CancelToken(const std::atomic<bool>& flag) : flag_(&flag) {}

  bool cancelled() const { return flag_ != nullptr && flag_->load(std::memory_order_relaxed); }

 private:
  const std::atomic<bool>* flag_ = nullptr;
};

}  // namespace zephrun_routing
