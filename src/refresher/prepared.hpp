#pragma once
// What a route makes once per stored payload (its serialised or exposition text, gzipped): a
// stored payload never changes, so the form made for it serves every later request until another
// payload is stored.
#include <memory>
#include <mutex>
#include <utility>

#include "refresher/refresher.hpp"

namespace vireon::refresher {

// Keeps the prepared form of the latest payload asked for. `Prepared` has a member `source`, the
// payload it belongs to. Requests for the kept payload take the kept form at once; otherwise one
// thread at a time prepares, and the others that wait for the same payload take its result.
template <typename Prepared>
class PreparedOnce {
 public:
  // What a preparation gives: the form, and whether to keep it (a form not kept is made again by
  // the next request, for forms too small to be worth keeping).
  struct Made {
    std::shared_ptr<const Prepared> prepared;
    bool keep = true;
  };

  // The form of `payload`: the kept one when it belongs to `payload`, else `make()`'s.
  template <typename Make>
  std::shared_ptr<const Prepared> get(const PayloadPtr& payload, Make&& make) {
    if (auto kept = kept_for(payload)) return kept;
    std::lock_guard prep_lk(prep_mu_);
    if (auto kept = kept_for(payload)) return kept;
    Made made = std::forward<Make>(make)();
    if (made.keep) {
      std::lock_guard lk(mu_);
      cached_ = made.prepared;
    }
    return std::move(made.prepared);
  }

 private:
  std::shared_ptr<const Prepared> kept_for(const PayloadPtr& payload) {
    std::lock_guard lk(mu_);
    if (cached_ && cached_->source == payload) return cached_;
    return nullptr;
  }

  std::mutex mu_;       // guards cached_
  std::mutex prep_mu_;  // one preparation at a time
  std::shared_ptr<const Prepared> cached_;
};

}  // namespace vireon::refresher
