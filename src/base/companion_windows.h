// Companions on Windows: the signature of a file read by WinVerifyTrust
// (wintrust.dll and crypt32.dll, bound by name), and the one way a companion
// is loaded or read for a copy, by its full path only, held without write
// or delete sharing from the check until it is loaded or read, so that no
// other file takes its place between the two. The rule is base/companion.h.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/companion.h"
#include "base/error.h"

namespace velmo::win {

// The Authenticode signature of the file at path, open as file (a HANDLE
// with read access): the whole chain checked against the machine's trusted
// roots, revocation left to what the system has at hand (no network
// waits), then the signing certificate's subject.
Signature ReadSignature(const std::wstring& path, void* file);

// The check every companion passes: JudgeCompanion of its signature, by the
// file's own name. file is the open HANDLE of path.
Result<void> CheckCompanion(const std::wstring& path, void* file);

// For test programs only, which load stand-ins that no publisher signs: the
// check of CheckCompanion replaced (an empty function puts the real one
// back). The program never calls it.
using CompanionCheck = std::function<Result<void>(const std::wstring& path)>;
void SetCompanionCheckForTests(CompanionCheck check);

// The companion library at the full path, checked, then loaded with its own
// imports from System32 only; kept for the process's life and given again
// for the same path. Errc::NotFound when there is no file; a refused file
// is CheckCompanion's error.
Result<void*> LoadCompanion(const std::wstring& path);

// The bytes of the companion file at path (at most limit), checked as it is
// read, for a copy.
Result<std::string> ReadCompanion(const std::wstring& path, std::size_t limit);

}  // namespace velmo::win
