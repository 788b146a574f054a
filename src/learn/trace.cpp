/*
 * Turns raw network events into packets and hands them to one callback per slot. startSession
 * takes a run from the current source, publishes the callback in slotCallbacks and starts a thread
 * that blocks in the run's Process; each record then passes through eventCallback, parsePacket and
 * decodePayload on that thread. The session and its thread share one State, in which the thread
 * leaves its result and sets done. stop sends the stop, waits for done, clears the slot, then
 * joins the thread, or detaches it when the wait runs out.
 */
#include "learn/trace.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/strings.h"

namespace velmo::learn {

const Guid kKernelNetwork = {0x49, 0x2A, 0xD4, 0x7D, 0x29, 0x53, 0x32, 0x48,
                             0x8D, 0xFD, 0x43, 0xD9, 0x79, 0x15, 0x3A, 0x88};

namespace {

struct NeedsAdminTag {};

constexpr auto kStopWait = std::chrono::seconds(5);

struct EventKind {
  std::uint16_t id;
  // Points at a string literal, so the view copied into a packet stays valid after the event is
  // gone.
  std::string_view proto;
  bool recv;
};
constexpr EventKind kEvents[] = {
    {10, "tcp", false}, {11, "tcp", true}, {12, "tcp", false}, {15, "tcp", false}, {42, "udp", false}, {43, "udp", true},
};

std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
// High byte first: 0x1B 0x58 gives 0x1B58, port 7000.
std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The callback of each slot's running trace. Loaded for every event; the
// shared pointer keeps a callback alive while an event is being handed to it.
std::atomic<std::shared_ptr<PacketFunc>> slotCallbacks[2];

std::mutex sourceMu;
std::shared_ptr<TraceSource> source;

}  // namespace

std::optional<packet> parsePacket(const eventRecord& r) {
  if (r.ProviderID != kKernelNetwork) return std::nullopt;
  const EventKind* kind = nullptr;
  for (const auto& k : kEvents)
    if (k.id == r.ID) kind = &k;
  // A payload under 20 bytes is dropped here, since decodePayload would give back a default packet
  // that the callback could not tell from a real one.
  if (!kind || !r.UserData || r.UserDataLength < 20) return std::nullopt;
  packet p = decodePayload(kind->proto, std::span(r.UserData, r.UserDataLength), r.ProcessID);
  p.recv = kind->recv;
  p.count = r.Count ? r.Count : 1;
  p.sided = r.Sided;
  return p;
}

// proto is kept as a view, not copied, so its text must outlive the packet.
packet decodePayload(std::string_view proto, std::span<const std::uint8_t> b, std::uint32_t headerPID) {
  packet p;
  if (b.size() < 20) return p;
  p.pid = Le32(&b[0]);
  p.size = Le32(&b[4]);
  p.daddr = IPAddr::V4Bytes(&b[8]);
  p.saddr = IPAddr::V4Bytes(&b[12]);
  p.dport = Be16(&b[16]);
  p.sport = Be16(&b[18]);
  p.headerPID = headerPID;
  p.proto = proto;
  return p;
}

std::array<std::uint8_t, 20> encodePayload(std::uint32_t pid, std::uint32_t size, const IPAddr& daddr,
                                           const IPAddr& saddr, std::uint16_t dport, std::uint16_t sport) {
  std::array<std::uint8_t, 20> b{};
  for (int i = 0; i < 4; ++i) {
    b[i] = static_cast<std::uint8_t>(pid >> (8 * i));
    b[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  }
  // The layout has four bytes per address, so an IPv6 address that is not a mapped IPv4 one is
  // written as 0.0.0.0.
  IPAddr d = daddr.Unmap(), s = saddr.Unmap();
  for (int i = 0; i < 4; ++i) {
    b[8 + i] = d.Is4() ? d.Bytes()[i] : 0;
    b[12 + i] = s.Is4() ? s.Bytes()[i] : 0;
  }
  b[16] = static_cast<std::uint8_t>(dport >> 8);
  b[17] = static_cast<std::uint8_t>(dport);
  b[18] = static_cast<std::uint8_t>(sport >> 8);
  b[19] = static_cast<std::uint8_t>(sport);
  return b;
}

int eventCallback(const eventRecord& r) {
  // slotCallbacks has two entries; this bound keeps a stray UserContext from indexing past them.
  if (r.UserContext >= 2) return 0;
  std::shared_ptr<PacketFunc> fn = slotCallbacks[r.UserContext].load(std::memory_order_acquire);
  if (!fn) return 0;
  if (auto p = parsePacket(r)) (*fn)(*p);
  return 0;
}

void SetTraceSource(std::shared_ptr<TraceSource> s) {
  std::lock_guard l(sourceMu);
  source = std::move(s);
}

std::shared_ptr<TraceSource> CurrentTraceSource() {
  std::lock_guard l(sourceMu);
  // Made on first need and then kept; after SetTraceSource(nullptr) the next call makes a new one.
  // sourceMu is held meanwhile, so NewTraceSource must not call either of these two functions.
  if (!source) source = NewTraceSource();
  return source;
}

Error errNeedsAdmin() {
  return Error::WithPayload(Errc::Permission, "watching network traffic needs administrator rights", NeedsAdminTag{});
}
// Looks for the tag, not the code: startSession swaps a source's Errc::Permission error for
// errNeedsAdmin so that this finds it.
bool IsNeedsAdmin(const Error& e) { return e.Find<NeedsAdminTag>() != nullptr; }

struct traceSession::State {
  int slot = 0;
  std::unique_ptr<TraceRun> run;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // under mu
  Error err;          // written before done
  std::thread thread;
};

int traceSession::slot() const { return s_->slot; }

void traceSession::stopSession() { s_->run->Stop(); }

bool traceSession::countsBytes() const { return s_->run->CountsBytes(); }

Duration traceSession::pollInterval() const { return s_->run->PollInterval(); }


bool traceSession::processChanges(std::vector<ProcessChange>& out) { return s_->run->ProcessChanges(out); }

void traceSession::narrow(const std::vector<std::uint32_t>& pids) { s_->run->Narrow(pids); }
void traceSession::rescope() { s_->run->Rescope(); }

std::pair<bool, Error> traceSession::ended() const {
  std::lock_guard l(s_->mu);
  if (!s_->done) return {false, Error()};
  return {true, s_->err};
}

// Not for use inside the packet callback: processing cannot end while the callback runs, so the
// wait would take its full 5 s and return Errc::Timeout.
Result<void> traceSession::stop() {
  // Set before the stop is sent: Process may return at once, and the thread takes Errc::NotFound
  // as a clean end only when it sees this flag.
  s_->stopping = true;
  stopSession();
  bool done;
  {
    std::unique_lock l(s_->mu);
    done = s_->cv.wait_for(l, kStopWait, [&] { return s_->done; });
  }
  slotCallbacks[s_->slot].store(nullptr, std::memory_order_release);
  if (!done) {
    // The processing thread keeps the state alive and ends on its own.
    if (s_->thread.joinable()) s_->thread.detach();
    return Fail(Errc::Timeout, "ProcessTrace did not return");
  }
  if (s_->thread.joinable()) s_->thread.join();
  // The join orders the thread's write of err before this read, so no lock is taken.
  if (!s_->err.Empty()) return Fail(s_->err);
  return Ok();
}

traceSession::~traceSession() {
  if (!s_) return;
  bool done;
  {
    std::lock_guard l(s_->mu);
    done = s_->done;
  }
  if (!done && s_->thread.joinable()) (void)stop();
  // Destroying a std::thread that is still joinable ends the program, so the thread of a run that
  // ended by itself is joined here.
  if (s_->thread.joinable()) s_->thread.join();
}

Result<std::unique_ptr<traceSession>> startSession(int slot, PacketFunc onPacket,
                                                   const std::vector<std::uint32_t>* narrowTo) {
  if (slot < 0 || slot > 1) return Fail(Errc::Invalid, Cat("trace slot ", slot, " out of range"));
  std::shared_ptr<TraceSource> src = CurrentTraceSource();
  if (!src) return Fail(Errc::Unsupported, "no network trace on this system");
  std::string_view name = traceSessionNames[slot];
  auto start = [&] { return narrowTo ? src->StartNarrowed(name, slot, *narrowTo) : src->Start(name, slot); };
  auto run = start();
  if (!run && run.error().Code() == Errc::Exists) {
    // A session of this name runs. Only one left behind by a copy of the
    // program that ended is stopped; another copy's trace is never touched.
    if (auto r = src->StopLeftover(name); !r) return Fail(r.error());
    run = start();
  }
  if (!run) {
    // A source's errors name their own step.
    if (run.error().Code() == Errc::Permission) return Fail(errNeedsAdmin());
    return Fail(run.error());
  }
  auto st = std::make_shared<traceSession::State>();
  st->slot = slot;
  st->run = std::move(*run);
  // Published before the thread starts, since eventCallback drops the records of a slot without a
  // callback.
  slotCallbacks[slot].store(std::make_shared<PacketFunc>(std::move(onPacket)), std::memory_order_release);
  st->thread = std::thread([st] {
    Result<void> r = st->run->Process([](const eventRecord& rec) { eventCallback(rec); });
    std::lock_guard l(st->mu);
    // Errc::Cancelled counts as a clean end at any time, Errc::NotFound only once stop has begun;
    // other errors are kept for stop and ended.
    if (!r && !(r.error().Code() == Errc::NotFound && st->stopping) && r.error().Code() != Errc::Cancelled)
      st->err = r.error();
    st->done = true;
    st->cv.notify_all();
  });
  return std::unique_ptr<traceSession>(new traceSession(std::move(st)));
}

}  // namespace velmo::learn
