// Installing the program from its own executable and removing it again, over
// the system's side (InstallSystem). The uninstaller removes only what the
// record of the installation lists, so a folder that also holds a user's own
// files keeps them.
//
// On Linux the record is a JSON file (LinuxInstallPaths::Record) that takes
// the place of the Windows uninstall key; the executable is "velmo" and its
// launchers "velmo.desktop" entries. On Windows the record is the uninstall
// key: the values Windows shows plus "VelmoInstalled", the record's JSON with
// the files and shortcuts this installation made (a key without it counts
// the fixed executable and shortcuts); files are written with CREATE_NEW,
// flushed and renamed with MoveFileEx; the delayed removal runs the
// System32 cmd.exe with "/D /V:OFF" and UninstallArgs (install.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/install/swap.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

// What an installation put on the system; the uninstaller reads it.
struct InstallRecord {
  std::string Version;
  std::string Dir;
  std::vector<std::string> Files;      // in Dir: the executable and what else was written
  std::vector<std::string> Launchers;  // menu and desktop entries
};
std::string EncodeInstallRecord(const InstallRecord& r);
Result<InstallRecord> DecodeInstallRecord(std::string_view text);

class InstallSystem {
 public:
  virtual ~InstallSystem() = default;
  virtual std::string DefaultDir() = 0;
  virtual std::string ExeName() = 0;  // the executable's name in the folder
  virtual Result<std::string> OwnExe() = 0;
  // The running program's own bytes, read from the file it runs from, never
  // by its name, which another may have moved and filled meanwhile (Linux:
  // /proc/self/exe itself; Windows: the image opened at start and held
  // without delete sharing, so that its name cannot be taken either).
  virtual Result<std::string> ReadOwnExe() = 0;
  // Lets go of the held image before the program renames its own file
  // (the update in place).
  virtual void ReleaseOwnExe() {}
  virtual Result<std::string> Read(const std::string& path) = 0;
  virtual bool Exists(const std::string& path) = 0;
  virtual Result<void> MakeDirs(const std::string& dir) = 0;  // mode 0755
  // The names in dir (no folders); empty when it cannot be read.
  virtual std::vector<std::string> List(const std::string& dir) = 0;
  // Removes dir when it is empty.
  virtual Result<void> RemoveEmptyDir(const std::string& dir) = 0;
  virtual SwapFiles& Files() = 0;
  // The menu entry, and the desktop entry when desktop is set; their paths.
  // A failure names the launcher ("ярлык в меню Пуск: ...").
  virtual Result<std::vector<std::string>> WriteLaunchers(const std::string& exe, const std::string& dir,
                                                          bool desktop) = 0;
  virtual std::optional<InstallRecord> ReadRecord() = 0;
  // A failure names the record ("реестр: ..." on Windows).
  virtual Result<void> WriteRecord(const InstallRecord& r) = 0;
  virtual Result<void> RemoveRecord() = 0;
  virtual void StopOtherCopies(const std::string& exe) = 0;
  // Starts args[0] with args (no shell), not waiting for it.
  virtual Result<void> Start(const std::vector<std::string>& args) = 0;
  virtual void ClearRunMark() = 0;
  // The start task of the installed copy: made anew when force is set, else
  // only when it is missing.
  virtual Result<void> EnsureStartTask(const std::string& exe, const std::string& dir, bool force) = 0;
  virtual void RemoveStartTasks() = 0;
  // The desktop launcher of an installation is there.
  virtual bool HasDesktopLauncher() = 0;
  // Removes the running setup's own file once it has ended (at once where a
  // running file can go).
  virtual Result<void> RemoveSetup(const std::string& path) = 0;
  // Whether two paths name the same file as this system compares them
  // (Windows: either slash, any case).
  virtual bool SamePath(const std::string& a, const std::string& b) { return a == b; }
  // The separator of this system's paths ("\\" on Windows; on Linux a
  // backslash is an ordinary character of a name).
  virtual char Separator() { return '/'; }
  // The install folder as the user typed or picked it, made sound by this
  // system's rule (Windows: InstallPath with the Windows folder; Linux:
  // LinuxInstallPath); failures carry the page's texts.
  virtual Result<std::string> InstallFolder(std::string_view text) = 0;
  // Files the program needs beside it that it does not carry (Windows: the
  // adapter's library): taken from beside the setup into the install folder
  // when they lie there.
  virtual std::vector<std::string> Companions() { return {}; }
  // A companion's bytes for the copy (Windows: checked for its publisher's
  // signature as it is read, base/companion_windows.h; a refusal names the
  // file).
  virtual Result<std::string> ReadCompanion(const std::string& path) { return Read(path); }
  // The firewall's rule for the installed executable's direct path
  // (firewall.h), and its removal; nothing where no rule is needed.
  virtual Result<void> AllowDirectPath(const std::string& exe) {
    (void)exe;
    return {};
  }
  virtual void RemoveDirectPath() {}
  // Undoes what a session of a copy that has just been ended left on the
  // whole system, which that copy would have undone as its session ended
  // and no later start will put right (Windows: the background-download
  // bandwidth policy and the packets' QoS policy); nothing where a session
  // leaves nothing.
  virtual void UndoSessionPolicies() {}
};

// Join of a folder and a name with the separator sep (one only).
std::string JoinPath(const std::string& dir, const std::string& name, char sep = '/');
// The folder that holds path, "" when it has none; with sep '\\' a "/"
// separates too and a drive's root keeps its backslash ("C:\\").
std::string ParentPath(const std::string& path, char sep = '/');

class Installer {
 public:
  explicit Installer(std::shared_ptr<InstallSystem> sys) : sys_(std::move(sys)) {}
  // The recorded folder when its executable is there, else the default one.
  std::string InstallDir();
  std::string InstalledExe();
  // The folder text made into an install folder by the system's rule.
  Result<std::string> Folder(std::string_view text) { return sys_->InstallFolder(text); }
  // The folder that holds path, by the system's separators.
  std::string ParentOf(const std::string& path) { return ParentPath(path, sys_->Separator()); }
  // The recorded version, only while the executable is there.
  std::string InstalledVersion();
  bool RunningInstalled();
  // Installs the running executable into dir (made when missing).
  Result<void> Install(const std::string& version, bool desktop, const std::string& dir);
  // Replaces the installed (running) executable with bytes (SwapExe) and,
  // when that is done in place, records the version; a staged program
  // records its version when it completes the swap.
  Result<Swapped> SwapUpdate(std::string_view bytes, const std::string& version);
  // The running executable is the installed one's staged successor
  // (NewName of the installed executable).
  bool RunningStaged();
  // Run by the staged program once the old one has ended: takes the
  // installed executable's path (CompleteSwap) and records version.
  Result<void> CompleteStagedUpdate(const std::string& version);
  // Starts the installed executable without arguments.
  Result<void> Launch();
  // Starts the installed executable with "--wait" and pid, the process it
  // is to wait for.
  Result<void> LaunchAfter(const std::string& pid);
  // Clears what an update left: displaced and temporary copies of the
  // executable.
  void FinishUpdate();
  // Puts the installed executable back when an update was cut off between
  // moving the old one aside and renaming the new one in; run at every start
  // of any copy, before anything looks for the installed copy.
  void RestoreInterrupted();
  // Removes the recorded launchers and files, the record, and the folder
  // when that leaves it empty.
  Result<void> Uninstall();
  // Replaces the installed executable by the running one and records
  // version; the start task is made when missing.
  Result<void> UpdateOver(const std::string& version);
  // The start task of the installed copy, made when missing; for the start-up.
  Result<void> EnsureStartTask();
  bool HasDesktopLauncher() { return sys_->HasDesktopLauncher(); }
  // Removes the running program's file when it is a saved setup.
  void RemoveSavedSetup();

 private:
  // The system's companions found beside own put into dir; their paths.
  Result<std::vector<std::string>> PlaceCompanions(const std::string& own, const std::string& dir);
  // Ends the other copies running from exe, and a staged successor of exe
  // (NewName) that has not yet taken its path.
  void stopCopies(const std::string& exe);
  // Records version as the installed one (a failure is only noted).
  void recordVersion(const std::string& version);

  std::shared_ptr<InstallSystem> sys_;
};

// What the side modes ask and tell the user, and where their notes go.
struct SideModeUI {
  std::function<bool(const std::string& text, const std::string& caption)> confirm;
  std::function<void(const std::string& text, const std::string& caption)> message;
  std::function<void(const std::string& line)> note;  // standard error
};

// The update side mode, run by a downloaded setup after waiting for the
// copy that started it: over an installed copy it replaces the executable,
// else it installs into InstallDir(); then it starts the installed copy and,
// when it runs as a saved setup ("Velmo-Setup-<version>"), removes itself.
// A failure is shown ("Обновление не установилось: ...") and returned.
Result<void> RunUpdate(Installer& in, const std::string& version, const SideModeUI& ui);

// The staged program's side mode, run once the copy that started it has
// ended: completes the swap and starts the installed copy with "--wait" and
// pid, this process's id, so that the installed copy runs from its own
// path. When the swap cannot be completed the installed copy, still the
// old version, is started all the same, so that the user is not left
// without a window; then the failure is shown ("Обновление не
// установилось: ...") and returned.
Result<void> RunStagedUpdate(Installer& in, const std::string& version, const std::string& pid,
                             const SideModeUI& ui);

// The uninstall side mode: unless quiet, asks first and says farewell after.
// An answer of No changes nothing and is no error.
Result<void> RunUninstall(Installer& in, bool quiet, const SideModeUI& ui);

inline constexpr const char* kUpdateCaption = texts::kUpdateCaption;
inline constexpr const char* kUpdateFailed = texts::kUpdateNotInstalled;
inline constexpr const char* kUninstallCaption = texts::kUninstallCaption;
inline constexpr const char* kUninstallQuestion = texts::kUninstallQuestion;
inline constexpr const char* kUninstallDone = texts::kUninstallDone;

// Where the Windows adapter keeps things; tests put the folders and the
// uninstall key (under the user's hive) in places of their own.
struct WindowsInstallPaths {
  std::string DefaultDir;              // the Program Files folder's "Velmo"
  std::vector<std::string> Protected;  // folders whose subfolders keep their inherited rights
  std::string StartMenuLink;           // the Start menu's "Velmo.lnk"
  std::string DesktopLink;             // the public desktop's "Velmo.lnk"
  bool MachineKey = true;              // the uninstall key under the machine's hive, else the user's
  std::string Key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmo";
  std::string RunMark;
  std::string OwnExe;  // empty: the running executable
  // Refuse an install folder below a folder that a non-administrator could
  // move aside or change; tests that install into their temporary folder
  // (the user's own) leave it out.
  bool CheckFoldersAbove = true;
  // Add the direct path's firewall rule at install and remove it at
  // uninstall; tests leave the system's firewall alone.
  bool FirewallRule = true;
};
// The places of this computer: Program Files (ProgramW6432, else
// ProgramFiles, else "C:\\Program Files") and ProgramFiles(x86), the
// shortcuts under ProgramData and PUBLIC, the run mark of the per-user folder.
WindowsInstallPaths DefaultWindowsInstallPaths();
std::shared_ptr<InstallSystem> NewWindowsInstallSystem(WindowsInstallPaths paths);
std::shared_ptr<InstallSystem> NewWindowsInstallSystem();  // over the defaults

}  // namespace velmo::desktop

namespace velmo::desktop {

// The Exec value of a desktop entry that starts the program at path: the
// path quoted, with '"', '`', '$' and '\' escaped, '%' doubled, and the
// backslashes of that text doubled again as the entry's string escape
// requires. A path with "%" is started through /bin/sh, since menus look the
// program up before they undouble "%%". A path with a control character
// cannot be written into an entry and is refused.
Result<std::string> DesktopExec(std::string_view path);
// The desktop entry that starts exe.
Result<std::string> DesktopEntry(const std::string& exe, const std::string& dir);
// The autostart entry that starts exe in dir when the user logs in.
Result<std::string> AutostartEntry(const std::string& exe, const std::string& dir);

// The install folder as the user typed it, on Linux: an absolute folder
// without "..", ending in "Velmo" (added when it does not), at most 180
// bytes. Failures carry the page's texts of install.h.
Result<std::string> LinuxInstallPath(std::string_view text);

// Where the Linux adapter keeps things; tests put them under a folder of
// their own.
struct LinuxInstallPaths {
  std::string DefaultDir = "/opt/Velmo";
  std::string MenuDir = "/usr/share/applications";
  std::string DesktopDir;  // the user's desktop folder; empty: no desktop entry
  std::string Record = "/var/lib/velmo/install.json";
  std::string RunMark;     // the run mark of the per-user folder
  std::string OwnExe;      // empty: the running executable
  std::string Autostart;   // the autostart entry's path; empty: none is made
  // The user the desktop and autostart entries are given to (after pkexec,
  // TheUserDirs' owner); none: they stay the process's.
  std::optional<std::pair<unsigned, unsigned>> Owner;
};
// The places of this system and user: the desktop folder and the autostart
// entry under the user's folders, the run mark of the per-user folder.
LinuxInstallPaths DefaultLinuxInstallPaths();
std::shared_ptr<InstallSystem> NewLinuxInstallSystem(LinuxInstallPaths paths);

}  // namespace velmo::desktop
