/*
 * Joins two trace sources into one that moves from the first to the second for good. Both ways of
 * starting go through StartEither, which uses primary_ until it fails with anything but
 * Errc::Exists, then sets fell_ and starts the same session on fallback_. fell_ also picks the
 * source that StopLeftover asks, and nothing sets it back.
 */
#include "learn/trace_fallback.h"

#include <atomic>
#include <mutex>

namespace velmo::learn {

namespace {

class FallbackSource final : public TraceSource {
 public:
  FallbackSource(std::shared_ptr<TraceSource> primary, std::shared_ptr<TraceSource> fallback, Logger log)
      : primary_(std::move(primary)), fallback_(std::move(fallback)), log_(std::move(log)) {}

  Result<std::unique_ptr<TraceRun>> Start(std::string_view name, int slot) override {
    return StartEither(name, slot, nullptr);
  }
  Result<std::unique_ptr<TraceRun>> StartNarrowed(std::string_view name, int slot,
                                                  const std::vector<std::uint32_t>& pids) override {
    return StartEither(name, slot, &pids);
  }

  // Both sources take the same names, so a leftover of either is the
  // primary's to stop.
  Result<void> StopLeftover(std::string_view name) override {
    return (fell_ ? fallback_ : primary_)->StopLeftover(name);
  }

 private:
  // A null pids means a plain start; an empty list still goes to StartNarrowed.
  Result<std::unique_ptr<TraceRun>> StartEither(std::string_view name, int slot,
                                                const std::vector<std::uint32_t>* pids) {
    auto start = [&](TraceSource& s) { return pids ? s.StartNarrowed(name, slot, *pids) : s.Start(name, slot); };
    if (!fell_) {
      auto run = start(*primary_);
      // A name in use goes back to the caller with fell_ unchanged, so a retry after StopLeftover
      // still tries primary_.
      if (run || run.error().Code() == Errc::Exists) return run;
      // Two threads may fail here together: one logs, and call_once holds the other until fell_ is
      // set.
      std::call_once(once_, [&] {
        log_.Warn("network trace falls back to polling the socket tables",
                  {{"why", run.error()}, {"lost", "unconnected UDP and the bytes per program"}});
        fell_ = true;
      });
    }
    return start(*fallback_);
  }

  std::shared_ptr<TraceSource> primary_, fallback_;
  Logger log_;
  std::once_flag once_;
  std::atomic<bool> fell_{false};
};

}  // namespace

std::shared_ptr<TraceSource> WithFallback(std::shared_ptr<TraceSource> primary, std::shared_ptr<TraceSource> fallback,
                                          Logger log) {
  return std::make_shared<FallbackSource>(std::move(primary), std::move(fallback), std::move(log));
}

}  // namespace velmo::learn
