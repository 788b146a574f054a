/*
 * Turns the text of a chosen folder into a full installation path and builds the cmd arguments
 * that delete the installed files later. It works on strings alone and never looks at the disk.
 * InstallPath and UninstallArgs both go through CmdQuote, so a folder with signs cmd would
 * interpret is refused at installation, not first at removal.
 */
#include "desktop/install/install.h"

#include <algorithm>

#include "base/strings.h"

namespace velmo::desktop {

namespace {

// Folds ASCII letters only; the bytes of other UTF-8 characters stay as they are, so names
// differing in the case of such letters compare as different.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), Lower);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return LowerASCII(a) == LowerASCII(b); }

bool Letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// "c:/Games/" becomes "c:\Games\", loses the last backslash, gets its drive letter raised and ends
// as "C:\Games\Velmo". "D:" becomes "D:\" and then "D:\Velmo".
Result<std::string> InstallPath(std::string_view text, std::string_view windowsDir) {
  std::string raw(text);
  std::replace(raw.begin(), raw.end(), '/', '\\');
  std::string p(TrimSpace(raw));
  while (p.size() > 3 && p.back() == '\\') p.pop_back();
  // Refuses network paths and "C:foo", which Windows takes relative to the drive's current folder.
  if (p.size() < 2 || p[1] != ':' || !Letter(p[0]) || (p.size() > 2 && p[2] != '\\'))
    return Fail(Errc::Invalid, kNotADiskFolder);
  if (p[0] >= 'a' && p[0] <= 'z') p[0] = static_cast<char>(p[0] - 'a' + 'A');
  if (p.size() == 2) p += '\\';
  std::string_view rest = std::string_view(p).substr(3);
  for (std::size_t start = 0; start <= rest.size();) {
    auto end = rest.find('\\', start);
    if (end == std::string_view::npos) end = rest.size();
    // Compares whole components, so "a..b" passes. A ".." would make the text comparison with the
    // Windows folder below meaningless.
    if (rest.substr(start, end - start) == "..") return Fail(Errc::Invalid, kNotADiskFolder);
    start = end + 1;
  }
  auto last = std::string_view(p).substr(p.rfind('\\') + 1);
  if (!EqualFold(last, "Velmo")) {
    if (p.back() == '\\') p.pop_back();
    p += "\\Velmo";
  }
  std::string win(windowsDir);
  if (!win.empty() && win.back() == '\\') win.pop_back();
  if (!win.empty()) {
    std::string lp = LowerASCII(p), lw = LowerASCII(win);
    // The added backslash keeps "C:\WindowsOld" from counting as inside "C:\Windows".
    if (lp == lw || lp.rfind(lw + "\\", 0) == 0) return Fail(Errc::Invalid, kWindowsFolder);
  }
  if (p.size() > 180) return Fail(Errc::Invalid, kPathTooLong);
  if (!CmdQuote(p)) return Fail(Errc::Invalid, kFolderSigns);
  return p;
}

bool UnderDir(std::string_view path, std::string_view base) {
  if (base.empty()) return false;
  if (base.back() == '\\') base.remove_suffix(1);
  std::string lp = LowerASCII(path), lb = LowerASCII(base);
  return lp == lb || lp.rfind(lb + "\\", 0) == 0;
}

// Quotes hold spaces and "&" together, but cmd can still expand "%" and "!" inside them, so those
// are refused. The unsigned char keeps UTF-8 bytes from 0x80 up from looking like control
// characters.
Result<std::string> CmdQuote(std::string_view s) {
  for (unsigned char c : s)
    if (c == '"' || c == '%' || c == '!' || c < 0x20 || c == 0x7f)
      return Fail(Errc::Invalid, Cat("cmd cannot be given ", Quote(s)));
  return Cat("\"", s, "\"");
}

Result<std::vector<std::string>> UninstallArgs(const std::string& folder) {
  std::string dir = folder;
  if (!dir.empty() && dir.back() == '\\') dir.pop_back();
  auto exe = CmdQuote(dir + "\\" + kInstalledExeName);
  auto lib = CmdQuote(dir + "\\" + kAdapterLibName);
  auto old = CmdQuote(dir + "\\" + kInstalledExeName + ".*.old");
  auto tmp = CmdQuote(dir + "\\" + kInstalledExeName + ".new");
  auto d = CmdQuote(dir);
  for (auto* r : {&exe, &lib, &old, &tmp, &d})
    if (!*r) return std::unexpected(r->error());
  // ping waits about two seconds, as a running executable cannot be deleted. "&" goes on whether
  // or not a step failed, and rmdir without /s removes the folder only when it is empty, so other
  // files in it survive.
  return std::vector<std::string>{
      "/C", Cat("ping -n 3 127.0.0.1 >nul & del /f /q ", *exe, " ", *lib, " ", *old, " ", *tmp, " & rmdir ", *d)};
}

}  // namespace velmo::desktop
