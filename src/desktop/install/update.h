// The self-update: the release manifest at the service's download address,
// the check for a newer version, the signed download and its installation.
// The HTTP exchange and the installation's file and process work sit behind
// interfaces of their own (Fetcher, UpdatePlatform); the rest is portable.
//
// CheckUpdate reads Base + "latest.json?t=<minutes>" within CheckTimeout.
// ApplyUpdate downloads the signature, then the executable, within
// DownloadTimeout, verifies the signature against Keys (device/ed25519.h) and
// only then hands the bytes to the UpdatePlatform: the installed copy swaps
// its own executable (SwapExe, swap.h) and starts the new one, at the path or
// staged beside it, with "--wait <pid>"; a
// portable copy saves the setup and starts it with "--update --wait <pid>"
// (argument vectors, never a shell). A manifest's file name is taken only
// without folder or query parts. The command line has no option for Base or
// Keys.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "desktop/install/swap.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

// Where the release files are published; independent of the API address.
inline constexpr const char* kReleaseBase = "https://velmo.example/download/";

// Size limits of the release files, in bytes.
inline constexpr std::size_t kManifestLimit = 65536;
inline constexpr std::size_t kExecutableLimit = 209715200;  // 200 MiB
inline constexpr std::size_t kSignatureLimit = 4096;
// The body is read in pieces of at most this size; progress follows each.
inline constexpr std::size_t kPieceSize = 65536;

// The built-in Ed25519 public keys that sign releases (standard Base64 of
// 32 bytes each), in the order they are tried.
const std::vector<std::string>& ReleaseKeys();

// The release manifest, "latest.json".
struct Release {
  std::string Version;
  std::string Date;
  std::vector<std::string> Notes;
  bool Required = false;
  std::string File;
  std::int64_t Size = 0;
  std::string SHA256;  // read, not checked: the signature is what counts
};
Result<Release> DecodeRelease(std::string_view json);

// True when version a is newer than b: dotted parts compared as numbers one
// by one, a missing part or one that is not a number counting as 0.
bool Newer(std::string_view a, std::string_view b);

// True for a plain dotted number ("1.13.1"): digits, single dots between
// them, at most 64 characters. Only such a version ever names a file.
bool DottedVersion(std::string_view v);

// True when one of keys (Base64 text; keys not of 32 bytes are skipped)
// verifies the Ed25519 signature over the whole file.
bool VerifySignature(std::string_view file, std::span<const std::uint8_t> signature,
                     const std::vector<std::string>& keys);

// The answer of CheckUpdate.
struct UpdateView {
  std::string Current;
  bool Available = false;
  std::string Version;
  std::vector<std::string> Notes;
  double SizeMB = 0;
  std::string Date;
  bool Required = false;
};
std::string EncodeUpdateView(const UpdateView& v);

// The answer of UpdateStatus.
struct UpdateProgress {
  std::int64_t Got = 0;
  std::int64_t Total = 0;
  std::string Step;  // "", "download", "verify", "install" or "error"
  std::string Error;
};
std::string EncodeUpdateProgress(const UpdateProgress& p);

// A plain HTTP GET.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // Gets url within ctx and gives its status. For status 200 each piece of
  // the body goes to piece as it arrives; piece returning false stops the
  // transfer (Get then still answers 200). A failure to get an answer is an
  // error: Errc::Timeout or Errc::Cancelled when ctx ended it.
  virtual Result<int> Get(const Context& ctx, const std::string& url,
                          const std::function<bool(std::string_view)>& piece) = 0;
};
// The fetcher on the system's HTTP transport: redirects not followed, no
// credentials sent.
std::shared_ptr<Fetcher> NewFetcher();

// What installing a downloaded release needs of the system.
class UpdatePlatform {
 public:
  virtual ~UpdatePlatform() = default;
  // The running executable is the installed one.
  virtual bool RunningInstalled() = 0;
  // Replaces the installed (running) executable with bytes and records the
  // version, or stages the new one beside it (SwapExe); says which.
  virtual Result<Swapped> SwapUpdate(std::string_view bytes, const std::string& version) = 0;
  // Starts the new executable (the installed one, or the staged one, which
  // completes the swap) with "--wait" and this process's id. A staged one
  // that cannot be started is removed: the old version stays installed.
  virtual Result<void> StartNewVersion() = 0;
  // Writes bytes as the setup of version, owner-only, into the running
  // program's own folder; gives its path.
  virtual Result<std::string> SaveSetup(std::string_view bytes, const std::string& version) = 0;
  // Starts the setup with "--update", "--wait" and this process's id.
  virtual Result<void> StartUpdater(const std::string& setup) = 0;
};
// The Linux adapter; installedExe is the installed executable's path.
std::shared_ptr<UpdatePlatform> NewLinuxUpdatePlatform(std::string installedExe);
class Installer;
// The Linux adapter over the installation: its executable, and the version
// recorded after a swap.
std::shared_ptr<UpdatePlatform> NewLinuxUpdatePlatform(std::shared_ptr<Installer> installer);
// The Windows adapters, in the same two forms; the setup is saved as
// "Velmo-Setup-<version>.exe" beside the running program.
std::shared_ptr<UpdatePlatform> NewWindowsUpdatePlatform(std::string installedExe);
std::shared_ptr<UpdatePlatform> NewWindowsUpdatePlatform(std::shared_ptr<Installer> installer);
// This system's adapter over its default installation.
std::shared_ptr<UpdatePlatform> NewSystemUpdatePlatform();

struct UpdaterOptions {
  std::string Version;                // the running version
  std::string Base = kReleaseBase;    // tests point it at a loopback server
  std::vector<std::string> Keys = ReleaseKeys();  // tests give their own key
  std::shared_ptr<Fetcher> fetch;     // nullptr: NewFetcher()
  std::shared_ptr<UpdatePlatform> platform;
  Clock* clock = nullptr;             // nullptr: the system clock
  Logger log;
  Duration CheckTimeout = std::chrono::seconds(6);
  Duration DownloadTimeout = std::chrono::minutes(10);
  Duration QuitDelay = std::chrono::milliseconds(600);
  // Called QuitDelay after a successful ApplyUpdate, on a thread of its own.
  std::function<void()> quit;
};

class Updater {
 public:
  explicit Updater(UpdaterOptions o);
  ~Updater();  // ends a pending delayed quit
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Never fails: a failed check answers "not available" and is logged.
  UpdateView CheckUpdate(const ContextPtr& ctx);
  // Downloads, verifies and installs the release of the last check that
  // found one; failures are page errors ("no_update", "update_failed").
  Result<void> ApplyUpdate(const ContextPtr& ctx);
  UpdateProgress UpdateStatus();

  Result<Release> latestRelease(const Context& ctx);
  Result<std::string> download(const Context& ctx, const std::string& url, std::size_t limit,
                               const std::function<void(std::int64_t)>& progress);
  Result<std::string> fetchVerified(const Context& ctx, const std::string& file, const std::string& sig);

 private:
  void setProgress(const std::function<void(UpdateProgress&)>& change);

  UpdaterOptions opts_;
  Clock* clock_;
  std::mutex releaseMu_;
  std::shared_ptr<const Release> available_;  // the last check's find, replaced whole
  std::mutex stateMu_;
  UpdateProgress state_;
  ContextPtr tasks_;
  CancelFunc stop_;
  std::mutex quitMu_;
  std::vector<std::thread> quitters_;
};

// The text the updater's failures carry for the page.
inline constexpr const char* kTooLarge = texts::kTooLarge;
inline constexpr const char* kBadSignatureText = texts::kBadSignatureText;
inline constexpr const char* kUnsigned = texts::kUnsigned;

}  // namespace velmo::desktop
