// A stand-in for pkexec in the elevation test, which installs it set-user-ID
// root on a PATH of its own. Its answer comes from the environment:
//   VELMO_TEST_PKEXEC      "dismiss" (exit 126), "refuse" (exit 127), else it
//                          allows the run
//   VELMO_TEST_PKEXEC_LOG  where it writes its arguments, one a line, and
//                          "pid <its id>" (the id the elevated program runs as)
// An allowed run goes on as pkexec's does: as root, in a fresh environment
// of PATH, HOME=/root, USER, LOGNAME, SHELL and PKEXEC_UID (the caller's
// user id); the VELMO_TEST_ variables are kept for the test build.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  const char* answer = std::getenv("VELMO_TEST_PKEXEC");
  if (const char* log = std::getenv("VELMO_TEST_PKEXEC_LOG")) {
    if (FILE* f = std::fopen(log, "w")) {
      for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
      std::fprintf(f, "pid %d\n", static_cast<int>(::getpid()));
      std::fclose(f);
    }
  }
  if (answer && std::strcmp(answer, "dismiss") == 0) return 126;
  if (answer && std::strcmp(answer, "refuse") == 0) return 127;
  if (argc < 2) return 127;
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "USER=root", "LOGNAME=root",
                                  "SHELL=/bin/sh", "PKEXEC_UID=" + std::to_string(::getuid())};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "VELMO_TEST_", 11) == 0) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (::setgid(0) != 0 || ::setuid(0) != 0) return 127;
  ::execve(argv[1], argv + 1, envp.data());
  std::perror("fake pkexec");
  return 127;
}
