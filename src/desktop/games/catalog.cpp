// The catalogue's cache and its fetch, and the rules cache.
#include "desktop/games/games.h"

namespace velmo::desktop {

GameCatalog::GameCatalog(CatalogOptions opts) : opts_(std::move(opts)), clock_(opts_.clock ? *opts_.clock : SystemClock()) {
  if (!opts_.procs) opts_.procs = NewProcessSource();
  if (!opts_.scan) opts_.scan = [] { return library::Scan(); };
}

Error GameCatalog::failed(const Error& e, std::string_view label) const {
  if (opts_.fail) return opts_.fail(e, label);
  return Error::Wrap(std::string(label), e);
}

std::pair<GameCatalog::List, bool> GameCatalog::cached() {
  std::lock_guard lock(mu_);
  return {games_, games_ && clock_.Now() - gamesAt_ < kCatalogFresh};
}

Result<GameCatalog::List> GameCatalog::catalog(const ContextPtr& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (games_ && clock_.Now() - gamesAt_ < kCatalogFresh) return games_;
    if (!fetching_) break;
    // A fetch runs: take the kept list, or wait for that fetch's end.
    if (games_) return games_;
    const std::uint64_t round = round_;
    lock.unlock();
    auto id = ctx->OnDone([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    lock.lock();
    cv_.wait(lock, [&] { return round_ != round || ctx->Done(); });
    lock.unlock();
    ctx->RemoveOnDone(id);
    lock.lock();
    if (round_ == round) {
      lock.unlock();
      return Fail(failed(ctx->Err(), kCatalogLabel));
    }
    // A fetch that failed only because its own caller's context ended is
    // tried again here; any other failure is this caller's answer too.
    if (!games_ && lastFail_ && !lastOwnEnd_) {
      Error e = *lastFail_;
      lock.unlock();
      return Fail(failed(e, kCatalogLabel));
    }
  }
  fetching_ = true;
  lock.unlock();

  auto [fctx, cancel] = Context::WithTimeout(ctx, apiclient::kRequestTimeout);
  auto got = opts_.api->Library(*fctx);
  cancel();

  std::vector<std::string> dropped;
  List answer;
  {
    std::lock_guard g(mu_);
    fetching_ = false;
    ++round_;
    cv_.notify_all();
    if (!got) {
      lastFail_ = got.error();
      lastOwnEnd_ = ctx->Done();
      // The older list; the fetch time stays, so the next call tries again.
      if (games_) return games_;
    } else {
      lastFail_.reset();
      games_ = std::make_shared<const std::vector<apitypes::GameSummary>>(std::move(*got));
      gamesAt_ = clock_.Now();
      for (const auto& e : *games_) {
        auto it = rules_.find(e.ID);
        if (it != rules_.end() && it->second.Version != e.Version) {
          rules_.erase(it);
          dropped.push_back(e.ID);
        }
      }
      answer = games_;
    }
  }
  // Formatted outside the lock: the owner's failure function may log or
  // take locks of its own.
  if (!got) return Fail(failed(got.error(), kCatalogLabel));
  if (!dropped.empty() && opts_.dropped) opts_.dropped(dropped);
  return answer;
}

Result<rules::Game> GameCatalog::gameRules(const ContextPtr& ctx, const std::string& id) {
  {
    std::lock_guard g(mu_);
    if (auto it = rules_.find(id); it != rules_.end()) return it->second;
  }
  auto [fctx, cancel] = Context::WithTimeout(ctx, apiclient::kRequestTimeout);
  auto got = opts_.api->Rules(*fctx, id, 0);
  cancel();
  if (!got) return Fail(failed(got.error(), kRulesLabel));
  if (!*got) return Fail(failed(Error(Errc::Protocol, "no rules in the answer"), kRulesLabel));
  std::lock_guard g(mu_);
  rules_[id] = **got;
  return std::move(**got);
}

void GameCatalog::Forget() {
  std::lock_guard g(mu_);
  games_.reset();
}

void GameCatalog::ForgetRules(const std::string& id) {
  std::lock_guard g(mu_);
  rules_.erase(id);
}

void GameCatalog::KeepRules(const rules::Game& game) {
  std::lock_guard g(mu_);
  rules_[game.ID] = game;
}

}  // namespace velmo::desktop
