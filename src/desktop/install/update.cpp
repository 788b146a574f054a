/*
 * Looks up the latest release under a base URL and, on request, downloads, verifies and installs
 * it, then calls the quit callback after a delay. CheckUpdate keeps the release it found in
 * available_ and ApplyUpdate works from that, so a successful check has to come first. The
 * downloaded bytes reach the platform only after both the signature and the version they carry
 * have been checked. Progress lives in state_ under its own lock, apart from the release, so
 * UpdateStatus can be polled from another thread while a download runs.
 */
#include "desktop/install/update.h"

#include <charconv>

#include "base/base64.h"
#include "base/jsonx.h"
#include "base/strings.h"
#include "desktop/core/texts.h"
#include "desktop/core/uierror.h"
#include "desktop/core/version.h"
#include "device/ed25519.h"

namespace velmo::desktop {

// These key strings are what DecodeRelease looks for in latest.json, so renaming one breaks the
// reading of manifests already published.
template <class IO>
void Visit(IO& io, Release& r) {
  io("version", r.Version);
  io("date", r.Date);
  io("notes", r.Notes);
  io("required", r.Required);
  io("file", r.File);
  io("size", r.Size);
  io("sha256", r.SHA256);
}

// The fields with kOmitEmpty are the ones CheckUpdate fills only when it has found a newer
// release.
template <class IO>
void Visit(IO& io, UpdateView& r) {
  io("current", r.Current);
  io("available", r.Available);
  io("version", r.Version, json::kOmitEmpty);
  io("notes", r.Notes, json::kOmitEmpty);
  io("size_mb", r.SizeMB, json::kOmitEmpty);
  io("date", r.Date, json::kOmitEmpty);
  io("required", r.Required, json::kOmitEmpty);
}

template <class IO>
void Visit(IO& io, UpdateProgress& r) {
  io("got", r.Got);
  io("total", r.Total);
  io("step", r.Step);
  io("error", r.Error, json::kOmitEmpty);
}

}  // namespace velmo::desktop

VELMO_JSON(velmo::desktop::Release)
VELMO_JSON(velmo::desktop::UpdateView)
VELMO_JSON(velmo::desktop::UpdateProgress)

namespace velmo::desktop {

// The list is built on the first call and lives until the program ends, so the reference may be
// kept. VerifySignature needs just one matching key, so the order does not affect its result.
const std::vector<std::string>& ReleaseKeys() {
  static const std::vector<std::string> keys = {
      "Q6qAE1ojpfTjLOP5F8sBst7DNQjdH8iQR5elMB73y2c=",
      "OHkZq731DhLvZsThrWO5HI/1PCxRYDOqqI03FwogiL8=",
  };
  return keys;
}

Result<Release> DecodeRelease(std::string_view json) { return FromJSON<Release>(json); }
std::string EncodeUpdateView(const UpdateView& v) { return ToJSON(v); }
std::string EncodeUpdateProgress(const UpdateProgress& p) { return ToJSON(p); }

namespace {

// The parts are views into v and are valid only as long as its text. Empty parts are kept: "1..2"
// gives "1", "" and "2", and an empty v gives one empty part, so the result is never empty.
std::vector<std::string_view> SplitDots(std::string_view v) {
  std::vector<std::string_view> out;
  for (;;) {
    auto dot = v.find('.');
    out.push_back(v.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    v.remove_prefix(dot + 1);
  }
}

// A part as a decimal number with an optional sign; anything else is 0.
std::int64_t PartNumber(std::string_view p) {
  // from_chars accepts a minus sign but no plus, so the plus is taken off first.
  if (!p.empty() && p[0] == '+') p.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  // The whole part must be used up, so "3rc" counts as 0 and not as 3; a number too large for 64
  // bits is 0 as well.
  if (ec != std::errc() || end != p.data() + p.size() || p.empty()) return 0;
  return n;
}

}  // namespace

// Compares part by part as numbers, a missing part counting as 0: "1.10" is newer than "1.9", and
// neither of "1.2" and "1.2.0" is newer than the other.
bool Newer(std::string_view a, std::string_view b) {
  auto pa = SplitDots(a), pb = SplitDots(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    std::int64_t x = i < pa.size() ? PartNumber(pa[i]) : 0;
    std::int64_t y = i < pb.size() ? PartNumber(pb[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

// Stricter than Newer, which reads odd parts as 0: "1.", "1..2", "v1" and "+1" are all refused
// here.
bool DottedVersion(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  for (auto part : SplitDots(v)) {
    if (part.empty()) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
  }
  return true;
}

// True when at least one key verifies the signature over the whole file. A key that does not
// decode to 32 bytes is skipped without stopping the search, and an empty key list gives false.
bool VerifySignature(std::string_view file, std::span<const std::uint8_t> signature,
                     const std::vector<std::string>& keys) {
  if (signature.size() != 64) return false;
  for (const auto& text : keys) {
    auto key = Base64Decode(text);
    if (!key || key->size() != 32) continue;
    bool ok = device::Ed25519Verify(*key, signature, file);
    if (ok) return true;
  }
  return false;
}

// o has been moved from by the time clock_ is set, so clock_ reads opts_, which must stay declared
// before it in the class.
Updater::Updater(UpdaterOptions o) : opts_(std::move(o)), clock_(opts_.clock ? opts_.clock : &SystemClock()) {
  if (!opts_.fetch) opts_.fetch = NewFetcher();
  std::tie(tasks_, stop_) = Context::WithCancel(Context::Background());
}

// The cancel comes before the joins because a quitter may still be sleeping on tasks_. The threads
// use this object, so they must end before its members go; for the same reason the quit callback
// must not destroy the Updater on its own thread, which would then join itself.
Updater::~Updater() {
  stop_();
  std::lock_guard lk(quitMu_);
  for (auto& t : quitters_) t.join();
}

// change runs with stateMu_ held, so a reader sees all its edits or none, such as Step and Error
// set together on a failure.
void Updater::setProgress(const std::function<void(UpdateProgress&)>& change) {
  std::lock_guard lk(stateMu_);
  change(state_);
}

UpdateProgress Updater::UpdateStatus() {
  std::lock_guard lk(stateMu_);
  return state_;
}

// Collects the body in pieces of at most kPieceSize and gives progress the running total, not the
// size of the piece. A body of exactly limit bytes is accepted, and one byte more ends the
// transfer.
Result<std::string> Updater::download(const Context& ctx, const std::string& url, std::size_t limit,
                                      const std::function<void(std::int64_t)>& progress) {
  std::string body;
  bool tooLarge = false;
  auto status = opts_.fetch->Get(ctx, url, [&](std::string_view data) {
    while (!data.empty()) {
      auto n = std::min(data.size(), kPieceSize);
      body.append(data.substr(0, n));
      data.remove_prefix(n);
      if (body.size() > limit) {
        tooLarge = true;
        return false;
      }
      if (progress) progress(static_cast<std::int64_t>(body.size()));
    }
    return true;
  });
  if (!status) return std::unexpected(status.error());
  if (tooLarge) return Fail(Errc::Invalid, kTooLarge);
  if (*status != 200) return Fail(Errc::Protocol, Cat("HTTP ", *status));
  return body;
}

Result<Release> Updater::latestRelease(const Context& ctx) {
  // Whole minutes of the wall clock, so 125 seconds gives 2. Checks within one minute share a URL,
  // and a later one asks for a new URL that a cache has not stored under the earlier one.
  auto minutes = std::chrono::duration_cast<std::chrono::seconds>(clock_->Wall().time_since_epoch()).count() / 60;
  auto body = download(ctx, Cat(opts_.Base, "latest.json?t=", minutes), kManifestLimit, nullptr);
  if (!body) return std::unexpected(body.error());
  auto r = DecodeRelease(*body);
  if (!r) return Fail("latest.json", r.error());
  return r;
}

// A failed check is only logged and returns the same view as having no update, with Available left
// unset. It also leaves a release found earlier in available_.
UpdateView Updater::CheckUpdate(const ContextPtr& parent) {
  UpdateView v;
  v.Current = opts_.Version;
  auto [ctx, cancel] = Context::WithTimeout(parent, opts_.CheckTimeout);
  auto r = latestRelease(*ctx);
  cancel();
  if (!r) {
    opts_.log.Info("update check", {{"result", r.error().Text()}});
    return v;
  }
  if (!Newer(r->Version, opts_.Version) || r->File.empty()) return v;
  v.Available = true;
  v.Version = r->Version;
  v.Notes = r->Notes;
  // Bytes to units of 1024 * 1024: 52428800 becomes 50.0.
  v.SizeMB = static_cast<double>(r->Size) / 1048576.0;
  v.Date = r->Date;
  v.Required = r->Required;
  {
    std::lock_guard lk(releaseMu_);
    // Replaces the pointer and never edits the release behind it, so an ApplyUpdate already under
    // way keeps the one it took.
    available_ = std::make_shared<const Release>(*r);
  }
  opts_.log.Info("update available", {{"version", r->Version}, {"required", r->Required}});
  return v;
}

// The small signature is fetched and decoded first, so a missing or malformed one ends the update
// before the large download begins. Only the program's download moves Got.
Result<std::string> Updater::fetchVerified(const Context& ctx, const std::string& file, const std::string& sig) {
  auto sigText = download(ctx, sig, kSignatureLimit, nullptr);
  if (!sigText) return std::unexpected(sigText.error());
  auto signature = Base64Decode(TrimSpace(*sigText));
  if (!signature) return Fail(Errc::Invalid, kBadSignatureText);
  auto bytes = download(ctx, file, kExecutableLimit, [this](std::int64_t got) {
    setProgress([got](UpdateProgress& p) { p.Got = got; });
  });
  if (!bytes) return std::unexpected(bytes.error());
  setProgress([](UpdateProgress& p) { p.Step = "verify"; });
  if (!VerifySignature(*bytes, *signature, opts_.Keys)) return Fail(Errc::Permission, kUnsigned);
  return bytes;
}

Result<void> Updater::ApplyUpdate(const ContextPtr& parent) {
  std::shared_ptr<const Release> rel;
  {
    std::lock_guard lk(releaseMu_);
    rel = available_;
  }
  if (!rel) return std::unexpected(UIFail("no_update", texts::kNoUpdate));
  // Overwrites the whole state, which also clears the error of an earlier attempt.
  setProgress([&](UpdateProgress& p) { p = UpdateProgress{0, rel->Size, "download", ""}; });
  // Every failure becomes an update_failed error for the caller; step decides whether it is also
  // logged and shown in the progress.
  auto fail = [this](const std::string& prefix, const Error& e, bool step) -> std::unexpected<Error> {
    if (step) {
      setProgress([&](UpdateProgress& p) {
        p.Step = "error";
        p.Error = e.Text();
      });
      opts_.log.Error("update", {{"error", e.Text()}});
    }
    return std::unexpected(UIFail("update_failed", prefix + e.Text()));
  };
  // A file name from the manifest is joined to the base only as a plain
  // name: no folder parts, no query, nothing that climbs out of the base.
  const std::string& name = rel->File;
  if (name.find_first_of("/\\?#%") != std::string::npos || name == "." || name == "..")
    return fail(texts::kUpdateNotDownloaded, Error(Errc::Invalid, Cat(texts::kUpdateFileName, Quote(name))), true);
  // The version names the setup's file and is recorded as the installed
  // version: only a plain dotted number is accepted.
  if (!DottedVersion(rel->Version))
    return fail(texts::kUpdateNotDownloaded, Error(Errc::Invalid, Cat(texts::kUpdateVersion, Quote(rel->Version))), true);

  auto [ctx, cancel] = Context::WithTimeout(parent, opts_.DownloadTimeout);
  std::string url = opts_.Base + name;
  auto bytes = fetchVerified(*ctx, url, url + ".sig");
  cancel();
  if (!bytes) return fail(texts::kUpdateNotDownloaded, bytes.error(), true);
  // The signature covers the program, not the manifest: the version that
  // counts is the one the program carries. It must be the announced one,
  // which the check found newer than this one, or an older signed release
  // could come back under a newer name.
  if (auto carried = CarriedVersion(*bytes); !carried) {
    return fail(texts::kUpdateNotDownloaded, Error(Errc::Invalid, texts::kUpdateNoVersion), true);
  } else if (Newer(*carried, rel->Version) || Newer(rel->Version, *carried)) {
    // Neither being newer means equal as numbers, so a carried "2.0" matches an announced "2.0.0".
    return fail(texts::kUpdateNotDownloaded,
                Error(Errc::Invalid, Cat(texts::kUpdateOtherVersion, *carried, texts::kUpdateNotAnnounced, rel->Version,
                                         texts::kUpdateCancelled)),
                true);
  }
  setProgress([](UpdateProgress& p) { p.Step = "install"; });

  auto& plat = *opts_.platform;
  // An installed copy swaps its own program file and starts the new version; otherwise the
  // download is saved as a setup file, which is started instead.
  if (plat.RunningInstalled()) {
    opts_.log.Info("installing the update in place", {{"version", rel->Version}});
    auto swapped = plat.SwapUpdate(*bytes, rel->Version);
    if (!swapped) return fail(texts::kUpdateNotInstalled, swapped.error(), true);
    if (auto r = plat.StartNewVersion(); !r) {
      opts_.log.Error("update: the new version", {{"error", r.error().Text()}});
      // A staged version that did not start is gone again: nothing was installed.
      if (*swapped == Swapped::Staged) return fail(texts::kUpdateNotInstalled, r.error(), true);
      // After an in-place swap the new program is already at the path, so the error says it was
      // not started, not that it was not installed.
      return std::unexpected(UIFail("update_failed", Cat(texts::kUpdateNotStarted, r.error().Text(),
                                                         texts::kStartAgain)));
    }
  } else {
    auto setup = plat.SaveSetup(*bytes, rel->Version);
    if (!setup) return fail(texts::kUpdateNotSaved, setup.error(), false);
    opts_.log.Info("starting the update", {{"version", rel->Version}, {"file", *setup}});
    if (auto r = plat.StartUpdater(*setup); !r) return fail(texts::kUpdaterFailed, r.error(), false);
  }

  std::lock_guard lk(quitMu_);
  // The delay runs on its own thread so that ApplyUpdate can return to its caller before quit is
  // called. The thread stays in quitters_ for the destructor to join.
  quitters_.emplace_back([this, tasks = tasks_] {
    if (clock_->Sleep(*tasks, opts_.QuitDelay) && opts_.quit) opts_.quit();
  });
  return {};
}

}  // namespace velmo::desktop
