// Loading the window library (window_linux.h) from the bytes the program
// carries: copied into a sealed in-memory file, so that what loads is only
// ever the program's own, and opened from there.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "base/errno_linux.h"
#include "base/strings.h"
#include "shell/window_linux.h"

std::span<const velmo::shell::Asset> WindowLibraryFiles();

namespace velmo::shell {
namespace {

Result<const WindowApi*> Load() {
  std::string_view bytes;
  for (const auto& f : WindowLibraryFiles())
    if (f.path.ends_with(".so")) bytes = f.data;
  if (bytes.empty()) return Fail(Errc::NotFound, "the program carries no window library");
  const int fd = ::memfd_create("velmo-window", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return Fail(FileError("memfd_create", errno));
  std::size_t put = 0;
  while (put < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return Fail(FileError("write the window library", err));
    }
    put += static_cast<std::size_t>(n);
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(FileError("seal the window library", err));
  }
  void* h = ::dlopen(Cat("/proc/self/fd/", fd).c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);  // the mapping keeps what it needs
  if (!h) {
    const char* why = ::dlerror();
    return Fail(Errc::IO, Cat("load the window library: ", why ? why : "?"));
  }
  auto api = reinterpret_cast<const WindowApi* (*)()>(::dlsym(h, "velmo_window_api"));
  const WindowApi* a = api ? api() : nullptr;
  if (!a || a->version != kWindowApiVersion) return Fail(Errc::Invalid, "the window library is of another build");
  return a;
}

}  // namespace

Result<const WindowApi*> Gtk() {
  static const Result<const WindowApi*> loaded = Load();
  return loaded;
}

}  // namespace velmo::shell
