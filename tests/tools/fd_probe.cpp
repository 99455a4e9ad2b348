// A child that says which descriptors it was given: one "N -> TARGET" line per open descriptor,
// as /proc/self/fd names it, written to the file named by its first argument (atomically, so a
// reader never sees half a list) or to stdout without one. Any further arguments are ignored, so
// it can stand in for a file manager that is handed a folder.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  std::string report;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 1;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == ::dirfd(dir)) continue;  // the listing's own
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    report +=
        std::to_string(fd) + " -> " + (n < 0 ? std::string("?") : std::string(target, n)) + "\n";
  }
  ::closedir(dir);
  if (argc < 2) return std::fputs(report.c_str(), stdout) < 0 ? 1 : 0;
  const std::string tmp = std::string(argv[1]) + ".part";
  FILE* f = std::fopen(tmp.c_str(), "we");
  if (!f) return 1;
  const bool written = std::fputs(report.c_str(), f) >= 0;
  if (std::fclose(f) != 0 || !written) return 1;
  return std::rename(tmp.c_str(), argv[1]) == 0 ? 0 : 1;
}
