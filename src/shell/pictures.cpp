/*
 * Answers picture requests in two stages: a first look on one pool and, when that gives status 0,
 * a fetch on another. Requests with the same method, path and query gather under one key in the
 * waiting map, and whoever takes that key's list off under the lock owns its answers. Jobs hold
 * the shared state themselves, so they can end after the lane. The handler and the answers run
 * outside the lock.
 */
#include "shell/pictures.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/strings.h"

namespace velmo::shell {
namespace {

Response Unavailable(std::string_view why) { return Response{503, "text/plain; charset=utf-8", std::string(why), {}}; }

Response NoPicture() { return Response{404, "text/plain; charset=utf-8", "404 page not found\n", {}}; }

}  // namespace

PictureLane::PictureLane(Handler handler, Options o)
    : st_(std::make_shared<State>()), pool_(o.threads), looks_(std::max(o.stored, 1)) {
  if (!o.clock) o.clock = &SystemClock();
  st_->handler = std::move(handler);
  st_->opts = o;
  st_->fetches = &pool_;
}

PictureLane::~PictureLane() { Close(std::chrono::seconds(5)); }

void PictureLane::Serve(const Request& req, Answer answer) {
  const std::string key = Cat(req.method, " ", req.path, "?", req.query);
  std::optional<Response> now;  // answered at once, outside the lock
  {
    std::lock_guard lk(st_->mu);
    auto f = st_->failed.find(key);
    // A failure ends at its stored time exactly: kept at 0:00 for five minutes, it is fetched
    // again at 5:00.
    if (f != st_->failed.end() && st_->opts.clock->Now() >= f->second) {
      st_->failed.erase(f);
      f = st_->failed.end();
    }
    if (st_->closed) {
      now = Unavailable("closing");
    } else if (f != st_->failed.end()) {
      now = NoPicture();
    } else if (auto w = st_->waiting.find(key); w != st_->waiting.end()) {
      // Comes before the limit check, which counts pictures and not requests, so a full lane still
      // accepts a repeat.
      w->second.push_back(std::move(answer));
      return;
    } else if (st_->waiting.size() >= st_->opts.waiting) {
      now = Unavailable("busy");
    } else {
      st_->waiting[key].push_back(std::move(answer));
    }
  }
  if (now) {
    answer(*now);
    return;
  }
  if (looks_.Submit([st = st_, req, key] { look(st, req, key); })) return;
  // Closed meanwhile: whatever still waits for this picture is answered here
  // or by the close, whichever takes it first.
  for (auto& a : take(*st_, key)) a(Unavailable("closing"));
}

std::vector<PictureLane::Answer> PictureLane::take(State& st, const std::string& key) {
  std::lock_guard lk(st.mu);
  auto w = st.waiting.find(key);
  if (w == st.waiting.end()) return {};
  std::vector<Answer> out = std::move(w->second);
  st.waiting.erase(w);
  return out;
}

void PictureLane::look(const std::shared_ptr<State>& st, const Request& req, const std::string& key) {
  Request first = req;
  first.storedOnly = true;
  if (Response r = st->handler ? st->handler(first) : NoPicture(); r.status != 0) {
    for (auto& a : take(*st, key)) a(r);
    return;
  }
  {
    // Submitting under the lock means Close cannot clear the pointer and go on to close the pool
    // in between.
    std::lock_guard lk(st->mu);
    if (st->fetches && st->fetches->Submit([st, req, key] { fetch(st, req, key); })) return;
  }
  for (auto& a : take(*st, key)) a(Unavailable("closing"));
}

void PictureLane::fetch(const std::shared_ptr<State>& st, const Request& req, const std::string& key) {
  Response r = st->handler ? st->handler(req) : NoPicture();
  // With remembered at 0 nothing is stored, which also keeps the erase below off an empty map. The
  // failure is stored before the answers are taken, or a request coming between the two would
  // start another fetch.
  if (r.status == 404 && st->opts.remembered > 0) {
    std::lock_guard lk(st->mu);
    const MonoTime now = st->opts.clock->Now();
    if (st->failed.size() >= st->opts.remembered)
      std::erase_if(st->failed, [&](const auto& f) { return f.second <= now; });
    // Still full of unexpired failures: the first by key goes, not the oldest.
    if (st->failed.size() >= st->opts.remembered) st->failed.erase(st->failed.begin());
    st->failed[key] = now + st->opts.failedFor;
  }
  // None left when the close has answered them.
  for (auto& a : take(*st, key)) a(r);
}

void PictureLane::Close(Duration wait) {
  {
    std::lock_guard lk(st_->mu);
    // Set before the pools close, so no new picture enters and no look passes one on to a fetch.
    st_->closed = true;
    st_->fetches = nullptr;
  }
  looks_.Close(wait);
  pool_.Close(wait);
  std::map<std::string, std::vector<Answer>> left;
  {
    std::lock_guard lk(st_->mu);
    left.swap(st_->waiting);
  }
  for (auto& [key, answers] : left)
    for (auto& a : answers) a(Unavailable("closing"));
}

}  // namespace velmo::shell
