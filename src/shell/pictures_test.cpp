#include "shell/pictures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/strings.h"

namespace velmo::shell {
namespace {

using namespace std::chrono_literals;

// A picture handler whose fetches wait until released; each picture's
// answer comes from fates ("ok": 200, else 404, as a fetch that failed or
// timed out answers). The pictures in stored are kept: a first look answers
// them at once, the others it leaves to a fetch.
struct SlowPictures {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int inside = 0, most = 0;
  std::map<std::string, int> fetches;
  std::map<std::string, std::string> fates;
  std::set<std::string> stored;

  Handler handler() {
    return [this](const Request& r) {
      std::unique_lock lk(mu);
      if (stored.count(r.path)) return Response{200, "image/png", "kept", {}};
      if (r.storedOnly) return Response{0, "", "", {}};
      ++fetches[r.path];
      most = std::max(most, ++inside);
      cv.notify_all();
      cv.wait_for(lk, 30s, [&] { return released; });
      --inside;
      if (fates[r.path] == "ok") return Response{200, "image/png", "png", {{"Cache-Control", "public, max-age=31536000, immutable"}}};
      return Response{404, "text/plain; charset=utf-8", "404 page not found\n", {}};
    };
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  bool waitInside(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return inside >= n; });
  }
  int fetchesOf(const std::string& path) {
    std::lock_guard lk(mu);
    return fetches[path];
  }
};

// The answers each request got, by request number.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, std::vector<Response>> got;
  PictureLane::Answer to(int n) {
    return [this, n](const Response& r) {
      std::lock_guard lk(mu);
      got[n].push_back(r);
      cv.notify_all();
    };
  }
  bool waitFor(std::size_t requests) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return got.size() >= requests; });
  }
};

Request Pic(const std::string& id) { return Request{"GET", "/icons/" + id, "v=0a1b2c3d"}; }

// Forty pictures that take long hold up none of the page's calls: they wait
// on the lane's own threads, never more at once than it has. The figure
// compares with the pictures on the calls' pool.
TEST(PictureLane, SlowPicturesHoldUpNoCall) {
  for (bool ownLane : {false, true}) {
    SlowPictures pics;
    Answers answers;
    WorkerPool calls(8);
    PictureLane lane(pics.handler(), PictureLane::Options{.threads = 4});
    for (int i = 0; i < 40; ++i) {
      if (ownLane) {
        lane.Serve(Pic(Cat("g", i)), answers.to(i));
      } else {
        Handler h = pics.handler();
        calls.Submit([h, i, &answers] { answers.to(i)(h(Pic(Cat("g", i)))); });
      }
    }
    ASSERT_TRUE(pics.waitInside(ownLane ? 4 : 8));
    const auto asked = std::chrono::steady_clock::now();
    std::promise<void> called;
    calls.Submit([&] { called.set_value(); });
    auto f = called.get_future();
    const bool ran = f.wait_for(ownLane ? 30s : 200ms) == std::future_status::ready;
    const double heldMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
    pics.release();
    f.wait();
    ASSERT_TRUE(answers.waitFor(40));
    std::printf("figure: a page call beside 40 slow pictures, %s: %s %.1f ms\n",
                ownLane ? "pictures on their own lane" : "pictures on the calls' pool", ran ? "ran after" : "still held after",
                heldMs);
    if (ownLane) {
      EXPECT_TRUE(ran) << "a page call waited for the pictures";
      std::lock_guard lk(pics.mu);
      EXPECT_EQ(pics.most, 4);
    }
  }
}

// A picture kept on disk is answered while four fetches ahead of it hang,
// however many of them fill the fetch threads; so are two kept pictures
// asked for after it. The fetches are answered once they end.
TEST(PictureLane, AStoredPictureWaitsForNoFetch) {
  SlowPictures pics;
  pics.stored = {"/icons/kept", "/icons/kept-too", "/icons/kept-also"};
  Answers answers;
  PictureLane lane(pics.handler(), PictureLane::Options{.threads = 4});
  for (int i = 0; i < 4; ++i) lane.Serve(Pic(Cat("slow", i)), answers.to(i));
  ASSERT_TRUE(pics.waitInside(4));
  const auto asked = std::chrono::steady_clock::now();
  lane.Serve(Pic("kept"), answers.to(4));
  lane.Serve(Pic("slow-more"), answers.to(5));  // waits for a fetch thread
  lane.Serve(Pic("kept-too"), answers.to(6));
  lane.Serve(Pic("kept-also"), answers.to(7));
  ASSERT_TRUE(answers.waitFor(3)) << "a kept picture waited for the fetches";
  std::printf("figure: three kept pictures beside four fetches that hang, answered after %.1f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
  {
    std::lock_guard lk(answers.mu);
    for (int n : {4, 6, 7}) {
      ASSERT_EQ(answers.got[n].size(), 1u) << n;
      EXPECT_EQ(answers.got[n][0].status, 200) << n;
      EXPECT_EQ(answers.got[n][0].body, "kept") << n;
    }
    for (int n : {0, 1, 2, 3, 5}) EXPECT_EQ(answers.got.count(n), 0u) << n;
  }
  EXPECT_EQ(pics.fetchesOf("/icons/kept"), 0);
  pics.release();
  ASSERT_TRUE(answers.waitFor(8));
  std::lock_guard lk(pics.mu);
  EXPECT_EQ(pics.most, 4);
}

// Every request gets one answer, whatever its picture's fate: a picture,
// a failure, a picture asked for twice while on its way (fetched once), or
// the lane closing while it is fetched (503 now, and the fetch's end answers
// no one).
TEST(PictureLane, EachRequestIsAnsweredOnce) {
  SlowPictures pics;
  pics.fates = {{"/icons/ok", "ok"}, {"/icons/failed", "404"}};
  Answers answers;
  {
    PictureLane lane(pics.handler(), PictureLane::Options{.threads = 2});
    lane.Serve(Pic("ok"), answers.to(0));
    lane.Serve(Pic("failed"), answers.to(1));
    ASSERT_TRUE(pics.waitInside(2));
    lane.Serve(Pic("ok"), answers.to(2));  // the same picture, on its way
    pics.release();
    ASSERT_TRUE(answers.waitFor(3));
    EXPECT_EQ(pics.fetchesOf("/icons/ok"), 1);
  }
  {
    std::lock_guard lk(pics.mu);
    pics.released = false;
  }
  auto lane = std::make_unique<PictureLane>(pics.handler(), PictureLane::Options{.threads = 1});
  lane->Serve(Pic("gone"), answers.to(3));  // fetching as the view goes
  ASSERT_TRUE(pics.waitInside(1));
  lane->Serve(Pic("queued"), answers.to(4));  // not started yet
  lane->Close(0s);
  lane->Serve(Pic("late"), answers.to(5));  // after the close
  ASSERT_TRUE(answers.waitFor(6));
  pics.release();
  lane.reset();  // the fetch under way ends; it answers no one
  std::lock_guard lk(answers.mu);
  const std::map<int, int> want = {{0, 200}, {1, 404}, {2, 200}, {3, 503}, {4, 503}, {5, 503}};
  for (const auto& [n, status] : want) {
    ASSERT_EQ(answers.got[n].size(), 1u) << "request " << n;
    EXPECT_EQ(answers.got[n][0].status, status) << "request " << n;
  }
  EXPECT_EQ(answers.got[0][0].headers,
            (std::vector<std::pair<std::string, std::string>>{{"Cache-Control", "public, max-age=31536000, immutable"}}));
}

// A picture that failed is answered from memory for failedFor, then fetched
// again; a lane with as many pictures on their way as it takes answers 503.
TEST(PictureLane, AFailedPictureIsNotFetchedOnEveryRedraw) {
  SlowPictures pics;
  pics.release();
  FakeClock clock;
  Answers answers;
  PictureLane lane(pics.handler(), PictureLane::Options{.threads = 1, .failedFor = 5min, .clock = &clock});
  lane.Serve(Pic("x"), answers.to(0));
  ASSERT_TRUE(answers.waitFor(1));
  for (int redraw = 1; redraw <= 3; ++redraw) lane.Serve(Pic("x"), answers.to(redraw));
  ASSERT_TRUE(answers.waitFor(4));
  EXPECT_EQ(pics.fetchesOf("/icons/x"), 1);
  clock.Advance(5min);
  lane.Serve(Pic("x"), answers.to(4));
  ASSERT_TRUE(answers.waitFor(5));
  EXPECT_EQ(pics.fetchesOf("/icons/x"), 2);
  std::lock_guard lk(answers.mu);
  for (int n = 0; n < 5; ++n) EXPECT_EQ(answers.got[n].at(0).status, 404) << n;

  SlowPictures slow;
  Answers full;
  PictureLane small(slow.handler(), PictureLane::Options{.threads = 1, .waiting = 2});
  small.Serve(Pic("a"), full.to(0));
  small.Serve(Pic("b"), full.to(1));
  small.Serve(Pic("c"), full.to(2));
  ASSERT_TRUE(full.waitFor(1));
  {
    std::lock_guard g(full.mu);
    ASSERT_EQ(full.got.count(2), 1u);
    EXPECT_EQ(full.got[2].at(0).status, 503);
  }
  slow.release();
  ASSERT_TRUE(full.waitFor(3));
}

}  // namespace
}  // namespace velmo::shell
