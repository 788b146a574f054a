/*
 * Installs, updates and removes the program through InstallSystem, and builds the Linux folder and
 * launcher texts. The install record ties the operations together: Install writes it, InstallDir
 * finds the installed copy by it, updates change its version and Uninstall removes what it lists.
 * Running copies are stopped before Install, UpdateOver or Uninstall touches the executable, and
 * the record is removed only after the files it names. Failures of the start task, the firewall
 * rule or an update's version note are printed and do not stop the work. The Run functions at the
 * end of the installer's part join these steps into the side modes.
 */
#include "desktop/install/installer.h"

#include <algorithm>
#include <cstdio>

#include "base/jsonx.h"
#include "base/strings.h"
#include "desktop/install/install.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

// The quoted names are the keys of the stored record; they must stay as they are for records
// already written to be read.
template <class IO>
void Visit(IO& io, InstallRecord& r) {
  io("version", r.Version);
  io("dir", r.Dir);
  io("files", r.Files);
  io("launchers", r.Launchers);
}

}  // namespace velmo::desktop

VELMO_JSON(velmo::desktop::InstallRecord)

namespace velmo::desktop {

std::string EncodeInstallRecord(const InstallRecord& r) { return ToJSON(r); }
Result<InstallRecord> DecodeInstallRecord(std::string_view text) { return FromJSON<InstallRecord>(text); }

// An empty dir gives sep + name, a path at the root, which is why InstallDir and InstalledVersion
// test Dir before joining.
std::string JoinPath(const std::string& dir, const std::string& name, char sep) {
  if (!dir.empty() && dir.back() == sep) return dir + name;
  return dir + sep + name;
}

std::string ParentPath(const std::string& path, char sep) {
  const char* seps = sep == '\\' ? "\\/" : "/";
  auto cut = path.find_last_of(seps);
  if (cut == std::string::npos) return "";
  // "C:\Velmo" has its cut at 2 and gives "C:\", because "C:" alone would mean the current folder
  // of that drive.
  if (sep == '\\' && cut == 2 && path.size() > 3 && path[1] == ':') return path.substr(0, 3);
  // "/velmo" gives "/", while "/" itself has no parent and gives "".
  if (cut == 0) return path.size() > 1 ? path.substr(0, 1) : "";
  return path.substr(0, cut);
}

// Reads the record anew at each call, so the answer can change as soon as a new record is written
// or the executable is moved away.
std::string Installer::InstallDir() {
  auto r = sys_->ReadRecord();
  if (r && !r->Dir.empty() && sys_->Exists(JoinPath(r->Dir, sys_->ExeName(), sys_->Separator()))) return r->Dir;
  return sys_->DefaultDir();
}

std::string Installer::InstalledExe() { return JoinPath(InstallDir(), sys_->ExeName(), sys_->Separator()); }

// An empty result stands for "not installed"; RunUpdate chooses between Install and UpdateOver by
// it.
std::string Installer::InstalledVersion() {
  auto r = sys_->ReadRecord();
  if (!r || r->Dir.empty() || !sys_->Exists(JoinPath(r->Dir, sys_->ExeName(), sys_->Separator()))) return "";
  return r->Version;
}

bool Installer::RunningInstalled() {
  auto own = sys_->OwnExe();
  return own && sys_->SamePath(*own, InstalledExe());
}

Result<std::vector<std::string>> Installer::PlaceCompanions(const std::string& own, const std::string& dir) {
  std::vector<std::string> placed;
  const std::string from = ParentOf(own);
  for (const auto& name : sys_->Companions()) {
    const std::string src = JoinPath(from, name, sys_->Separator());
    const std::string dst = JoinPath(dir, name, sys_->Separator());
    // A companion that is not beside the setup, or that already is the installed file, is passed
    // over without an error and is missing from the result.
    if (from.empty() || sys_->SamePath(src, dst) || !sys_->Exists(src)) continue;
    auto bytes = sys_->ReadCompanion(src);
    if (!bytes) return Fail(name, bytes.error());
    auto now = sys_->Read(dst);
    // A file that cannot be read counts as different and is written. One with equal bytes is left
    // alone but still listed, so that the record names it.
    if (!now || *now != *bytes)
      if (auto r = ReplaceFile(sys_->Files(), dst, *bytes); !r) return Fail(name, r.error());
    placed.push_back(dst);
  }
  return placed;
}

Result<void> Installer::Install(const std::string& version, bool desktop, const std::string& dir) {
  // The old record and folder are taken before anything is written: after WriteRecord, InstallDir
  // would answer with the new folder and the old one could not be cleared.
  auto before = sys_->ReadRecord();
  const std::string prev = InstallDir();
  if (auto r = sys_->MakeDirs(dir); !r) return r;
  const std::string target = JoinPath(dir, sys_->ExeName(), sys_->Separator());
  stopCopies(target);
  sys_->ClearRunMark();
  auto own = sys_->OwnExe();
  if (!own) return std::unexpected(own.error());
  // When the program already runs from target there is nothing to copy, and only the companions,
  // launchers and record are renewed.
  if (!sys_->SamePath(*own, target)) {
    auto bytes = sys_->ReadOwnExe();
    if (!bytes) return std::unexpected(bytes.error());
    if (auto r = ReplaceFile(sys_->Files(), target, *bytes); !r) return Fail(sys_->ExeName(), r.error());
  }
  std::vector<std::string> files{target};
  auto companions = PlaceCompanions(*own, dir);
  if (!companions) return std::unexpected(companions.error());
  files.insert(files.end(), companions->begin(), companions->end());
  // The launchers of an earlier installation that are not made again go.
  // Each launcher's failure carries its own prefix from the system's side.
  auto launchers = sys_->WriteLaunchers(target, dir, desktop);
  if (!launchers) return std::unexpected(launchers.error());
  if (before)
    for (const auto& l : before->Launchers)
      if (std::find(launchers->begin(), launchers->end(), l) == launchers->end()) (void)sys_->Files().Remove(l);
  // On a reinstall into the same folder, files of the earlier record that were not written this
  // time stay listed while they exist; otherwise Uninstall would leave them behind.
  if (before && sys_->SamePath(before->Dir, dir))
    for (const auto& f : before->Files)
      if (std::find(files.begin(), files.end(), f) == files.end() && sys_->Exists(f)) files.push_back(f);
  InstallRecord rec{version, dir, files, *launchers};
  if (auto r = sys_->WriteRecord(rec); !r) return r;
  // The start task never fails the installation.
  if (auto r = sys_->EnsureStartTask(target, dir, true); !r)
    std::fprintf(stderr, "start task: %s\n", r.error().Text().c_str());
  // Nor does the firewall's rule: without it only split mode's direct path
  // may be blocked on a public network.
  if (auto r = sys_->AllowDirectPath(target); !r) std::fprintf(stderr, "firewall: %s\n", r.error().Text().c_str());
  // Must follow WriteRecord, since it looks in InstallDir(), which only now gives the new folder.
  FinishUpdate();
  // After a move, say from D:\Velmo to E:\Velmo, the old files go last, so an earlier failure
  // returns with them still in place. If the recorded executable was gone, prev is the default
  // folder, and nothing is removed unless the record names that folder.
  if (!sys_->SamePath(prev, dir) && before && sys_->SamePath(before->Dir, prev)) {
    for (const auto& f : before->Files) (void)sys_->Files().Remove(f);
    (void)sys_->RemoveEmptyDir(prev);
  }
  return {};
}

Result<Swapped> Installer::SwapUpdate(std::string_view bytes, const std::string& version) {
  const std::string exe = InstalledExe();
  auto done = SwapExe(sys_->Files(), exe, bytes);
  if (!done) return done;
  // The record follows the new version; a failure here leaves the old
  // version in the record and does not undo the swap.
  if (*done == Swapped::InPlace) recordVersion(version);
  return done;
}

// Compares with the staged name beside the installed executable, so a copy lying elsewhere does
// not count, nor does one whose own path is unknown.
bool Installer::RunningStaged() {
  auto own = sys_->OwnExe();
  return own && sys_->SamePath(*own, NewName(InstalledExe()));
}

Result<void> Installer::CompleteStagedUpdate(const std::string& version) {
  const std::string exe = InstalledExe();
  // The held image would keep the staged file from being renamed.
  sys_->ReleaseOwnExe();
  // A failure returns before the version is recorded, so the record goes on naming the old one.
  if (auto r = CompleteSwap(sys_->Files(), exe); !r) return r;
  recordVersion(version);
  return {};
}

void Installer::stopCopies(const std::string& exe) {
  sys_->StopOtherCopies(exe);
  sys_->StopOtherCopies(NewName(exe));
}

// Reads, changes and writes the whole record so that its files and launchers are kept. Without a
// record none is created.
void Installer::recordVersion(const std::string& version) {
  if (auto rec = sys_->ReadRecord()) {
    rec->Version = version;
    if (auto w = sys_->WriteRecord(*rec); !w) std::fprintf(stderr, "version: %s\n", w.error().Text().c_str());
  }
}

Result<void> Installer::Launch() { return sys_->Start({InstalledExe()}); }

Result<void> Installer::LaunchAfter(const std::string& pid) { return sys_->Start({InstalledExe(), "--wait", pid}); }

void Installer::FinishUpdate() {
  const std::string dir = InstallDir();
  const std::string exe = sys_->ExeName();
  // With "Velmo.exe" as the name, "Velmo.exe.1.old" and "Velmo.exe.new" are removed, while
  // "Velmo.exe" and "notes.old" stay.
  for (const auto& name : sys_->List(dir))
    if ((name.starts_with(exe + ".") && name.ends_with(".old")) || name == exe + ".new")
      (void)sys_->Files().Remove(JoinPath(dir, name, sys_->Separator()));
}

// Works on the recorded folder and not on InstallDir(), which falls back to the default folder
// when the executable is missing, the very state to be repaired here.
void Installer::RestoreInterrupted() {
  auto rec = sys_->ReadRecord();
  if (!rec || rec->Dir.empty()) return;
  std::vector<std::string> siblings;
  for (const auto& name : sys_->List(rec->Dir)) siblings.push_back(JoinPath(rec->Dir, name, sys_->Separator()));
  const std::string exe = JoinPath(rec->Dir, sys_->ExeName(), sys_->Separator());
  if (auto r = RestoreSwap(sys_->Files(), exe, siblings); !r)
    std::fprintf(stderr, "restore %s: %s\n", exe.c_str(), r.error().Text().c_str());
}

Result<void> Installer::Uninstall() {
  auto rec = sys_->ReadRecord();
  // Without a record the files are unknown and left alone, but the start tasks and the firewall
  // rule can still be removed; this counts as success.
  if (!rec) {
    sys_->RemoveStartTasks();
    sys_->RemoveDirectPath();
    return {};
  }
  const std::string exe = JoinPath(rec->Dir, sys_->ExeName(), sys_->Separator());
  stopCopies(exe);
  // Only once the copies have ended: a running session would set them again.
  sys_->UndoSessionPolicies();
  sys_->ClearRunMark();
  for (const auto& l : rec->Launchers) (void)sys_->Files().Remove(l);
  // Copies left by updates are not in the record, so they are found by name. FinishUpdate would
  // not do, as InstallDir() may point to another folder when the executable is gone.
  if (!rec->Dir.empty()) {
    const std::string name = sys_->ExeName();
    for (const auto& f : sys_->List(rec->Dir))
      if ((f.starts_with(name + ".") && f.ends_with(".old")) || f == name + ".new")
        (void)sys_->Files().Remove(JoinPath(rec->Dir, f, sys_->Separator()));
  }
  sys_->RemoveStartTasks();
  sys_->RemoveDirectPath();
  // The first file that cannot be removed ends the work with the record still there, so that the
  // uninstall can be run again. Launchers that cannot be removed are passed over.
  for (const auto& f : rec->Files)
    if (auto r = sys_->Files().Remove(f); !r) return r;
  if (auto r = sys_->RemoveRecord(); !r) return r;
  // Comes last because the folder can be empty only after its files have gone; the result is
  // ignored, since a user's own files may rightly keep it.
  if (!rec->Dir.empty()) (void)sys_->RemoveEmptyDir(rec->Dir);
  return {};
}

// Unlike Install, this keeps the folder and launchers as they are and changes only the executable,
// the companions and the record.
Result<void> Installer::UpdateOver(const std::string& version) {
  const std::string exe = InstalledExe();
  stopCopies(exe);
  sys_->ClearRunMark();
  auto bytes = sys_->ReadOwnExe();
  if (!bytes) return std::unexpected(bytes.error());
  if (auto r = ReplaceFile(sys_->Files(), exe, *bytes); !r) return Fail(sys_->ExeName(), r.error());
  std::vector<std::string> companions;
  // If the own path is unknown there is no folder to take companions from, and the update goes on
  // without them.
  if (auto own = sys_->OwnExe()) {
    auto placed = PlaceCompanions(*own, InstallDir());
    if (!placed) return std::unexpected(placed.error());
    companions = std::move(*placed);
  }
  FinishUpdate();
  if (auto rec = sys_->ReadRecord()) {
    rec->Version = version;
    // Companions new to this version are added to the record so that Uninstall finds them; those
    // already listed are not added twice.
    for (const auto& f : companions)
      if (std::find(rec->Files.begin(), rec->Files.end(), f) == rec->Files.end()) rec->Files.push_back(f);
    if (auto w = sys_->WriteRecord(*rec); !w) std::fprintf(stderr, "version: %s\n", w.error().Text().c_str());
  }
  if (auto r = EnsureStartTask(); !r) std::fprintf(stderr, "start task: %s\n", r.error().Text().c_str());
  return {};
}

void Installer::RemoveSavedSetup() {
  auto own = sys_->OwnExe();
  if (!own) return;
  // Without a separator find_last_of gives npos, and npos + 1 is 0, so the whole text is taken as
  // the name.
  const std::string name = own->substr(own->find_last_of(sys_->Separator()) + 1);
  // Both tests are needed: the name tells a saved setup from other programs, and the path
  // comparison keeps an installed copy from removing itself.
  if (!name.starts_with("Velmo-Setup-") || sys_->SamePath(*own, InstalledExe())) return;
  if (auto r = sys_->RemoveSetup(*own); !r) std::fprintf(stderr, "setup: %s\n", r.error().Text().c_str());
}

Result<void> Installer::EnsureStartTask() { return sys_->EnsureStartTask(InstalledExe(), InstallDir(), false); }

Result<void> RunUpdate(Installer& in, const std::string& version, const SideModeUI& ui) {
  Result<void> r = in.InstalledVersion().empty() ? in.Install(version, in.HasDesktopLauncher(), in.InstallDir())
                                                 : in.UpdateOver(version);
  if (!r) {
    // The callbacks may be unset, and calling an empty std::function throws.
    if (ui.message) ui.message(kUpdateFailed + r.error().Text(), kUpdateCaption);
    return r;
  }
  // The setup's file is removed only after the installed copy was started, so a failed update or
  // start leaves it for another try.
  if (auto l = in.Launch(); !l) return l;
  in.RemoveSavedSetup();
  return {};
}

Result<void> RunStagedUpdate(Installer& in, const std::string& version, const std::string& pid,
                             const SideModeUI& ui) {
  auto done = in.CompleteStagedUpdate(version);
  auto started = in.LaunchAfter(pid);
  // When both the swap and the start fail, the swap's error is the one returned.
  if (!done) {
    if (ui.message) ui.message(kUpdateFailed + done.error().Text(), kUpdateCaption);
    return done;
  }
  return started;
}

Result<void> RunUninstall(Installer& in, bool quiet, const SideModeUI& ui) {
  // Without a confirm callback a call that is not quiet counts as No, so nothing is removed
  // unasked.
  if (!quiet && !(ui.confirm && ui.confirm(kUninstallQuestion, kUninstallCaption))) return {};
  if (auto r = in.Uninstall(); !r) return r;
  if (!quiet && ui.message) ui.message(kUninstallDone, kUninstallCaption);
  return {};
}

}  // namespace velmo::desktop

namespace velmo::desktop {

// " /opt/games// " becomes "/opt/games" and then "/opt/games/Velmo". "/opt/VELMO" keeps its own
// spelling, as the name is compared in lower case but not rewritten.
Result<std::string> LinuxInstallPath(std::string_view text) {
  std::string p(TrimSpace(text));
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p[0] != '/') return Fail(Errc::Invalid, kNotADiskFolder);
  // Compares whole parts between slashes, so "/a..b" passes and "/a/../b" is refused. At the last
  // part end is the size of p, and start moves past it to end the loop.
  for (std::size_t start = 1; start <= p.size();) {
    auto end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (std::string_view(p).substr(start, end - start) == "..") return Fail(Errc::Invalid, kNotADiskFolder);
    start = end + 1;
  }
  std::string last = p.substr(p.rfind('/') + 1);
  std::string lower = last;
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  // For "/" the text is emptied first, or the result would be "//Velmo".
  if (lower != "velmo") p = (p == "/" ? "" : p) + "/Velmo";
  // Measured after the addition: a folder of 174 bytes just fits with the 6 of "/Velmo".
  if (p.size() > 180) return Fail(Errc::Invalid, kPathTooLong);
  return p;
}

// For a path with "%", the entry's escapes resolve to a shell run with exec "$0" and the path as
// its argument $0. The shell therefore does not parse the path as script text.
Result<std::string> DesktopExec(std::string_view path) {
  std::string arg = "\"";
  for (char c : path) {
    // The cast matters where char is signed: bytes of UTF-8 letters would be negative there and be
    // refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Fail(Errc::Invalid, Cat("a launcher cannot start ", Quote(path)));
    // Within the quotes '"', '`', '$' and '\\' take a backslash; the string
    // escape then doubles every backslash.
    if (c == '"' || c == '`' || c == '$') arg += "\\\\";
    // One backslash becomes four: the entry's string escape reads them as two, and the quoting
    // reads those as one.
    if (c == '\\') {
      arg += "\\\\\\\\";
      continue;
    }
    // A single "%" would begin a field code in Exec.
    if (c == '%') {
      arg += "%%";
      continue;
    }
    arg += c;
  }
  arg += "\"";
  // Menus check that the program exists before expanding "%%", so a path
  // with "%" goes as an argument of a fixed program that starts it.
  if (path.find('%') != std::string_view::npos) return Cat("/bin/sh -c \"exec \\\\\"\\\\$0\\\\\"\" ", arg);
  return arg;
}

Result<std::string> DesktopEntry(const std::string& exe, const std::string& dir) {
  auto arg = DesktopExec(exe);
  if (!arg) return std::unexpected(arg.error());
  // A line break in dir would end the Path line and let the rest be read as further keys.
  for (char c : dir)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Fail(Errc::Invalid, Cat("a launcher cannot start in ", Quote(dir)));
  std::string d;
  // Path is a plain string value without quoting, so backslashes are only doubled here, not made
  // four as in DesktopExec.
  for (char c : dir) d += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return Cat("[Desktop Entry]\nType=Application\nName=Velmo\nComment=", texts::kShortcutComment, "\nExec=", *arg,
             "\nPath=", d, "\nIcon=velmo\nTerminal=false\nCategories=Game;Network;\n");
}

Result<std::string> AutostartEntry(const std::string& exe, const std::string& dir) {
  auto entry = DesktopEntry(exe, dir);
  if (!entry) return entry;
  // The added key lands in the "[Desktop Entry]" group because that is the entry's only group and
  // its text ends with a line break.
  return *entry + "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace velmo::desktop
