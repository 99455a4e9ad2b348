// A large model download against curl fetching the same file from the same loopback server, and
// the downloader's peak memory at two file sizes. Each download runs in a child process of its
// own, so its peak resident size is its own.
//
//   bench_downloads [small_MB] [large_MB] [rounds]      (defaults: 50 200 3)
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "models/models.h"

// posix_spawn is handed this environment, so each child sees the same variables as the benchmark.
extern char** environ;
namespace fs = std::filesystem;

namespace {

// Counts the events the pages would receive.
class CountingEvents : public vz::shell::Events {
 public:
  void emit_all(std::string_view, const vz::Json& payload) override {
    // Each emitted event adds one; the child reports this count to the parent.
    ++count;
    last_bytes = payload.dump().size();
  }
  void emit_to(std::string_view, std::string_view, const vz::Json&) override {}
  std::uint64_t count = 0;
  std::size_t last_bytes = 0;
};

// The peak resident size of a live process, in KiB; 0 once it has gone.
long vm_hwm_kb(pid_t pid) {
  // Once the process has exited or has no VmHWM line, kb stays 0, and callers taking a maximum
  // ignore it.
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  // Only the VmHWM line matches the pattern; every other line makes sscanf return 0, and the scan
  // goes on.
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

// The entry point of child mode. Comparing the given parent pid with getppid makes the child quit
// if the parent died before prctl took effect, since no death signal would then arrive.
int run_child(const std::string& parent, const std::string& repo, const std::string& data_home,
              const std::string& name) {
  // A download nobody waits for any more ends with the benchmark, however that ends.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || std::to_string(::getppid()) != parent) return 1;
  // A minimal App with only events, state and data_home set; main later looks for the file at
  // data_home/vozelle/models/ggml-<name>.bin.
  CountingEvents events;
  vz::AppState state;
  vz::App app;
  app.events = &events;
  app.state = &state;
  app.ports.folders.data_home = data_home;
  vz::DownloadOptions opts;
  // Points the downloader at the loopback server, whose routes are /resolve/main/ggml-<name>.bin.
  opts.repository = repo;
  const auto r = vz::download_model(app, name, opts);
  if (!r) {
    std::fprintf(stderr, "download failed: %s\n", r.error().c_str());
    return 1;
  }
  // The parent reads how many progress events the pages would have received and this process's
  // own peak: a child's wait4 figure also counts the parent's memory it started from.
  if (std::FILE* f = std::fopen((fs::path(data_home) / "child.txt").c_str(), "w")) {
    // One line, "count peak", which main reads back with fscanf("%llu %ld").
    std::fprintf(f, "%llu %ld\n", static_cast<unsigned long long>(events.count),
                 vm_hwm_kb(getpid()));
    std::fclose(f);
  }
  return 0;
}

// ok is true only for a normal exit with status 0; seconds runs from just before the spawn until
// the process is reaped.
struct Run {
  double seconds = 0;
  long max_rss_kb = 0;
  bool ok = false;
};

// Stdout goes to /dev/null while stderr stays shared, so failure messages still show. posix_spawn
// does no PATH search, so argv[0] must be a path, as self and /usr/bin/curl are.
Run run_process(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  Run run;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) return run;
  int status = 0;
  // Sampled while it runs; the high-water mark only grows, so the last sample is the peak.
  for (;;) {
    run.max_rss_kb = std::max(run.max_rss_kb, vm_hwm_kb(pid));
    // WNOHANG lets the loop keep sampling; the sample taken after exit reads 0 and leaves the
    // maximum alone.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The time includes process start and up to one 2 ms poll of delay.
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  posix_spawn_file_actions_destroy(&fa);
  return run;
}

// Times flushing curl's finished file to disk, giving a second curl figure with the flush
// included; if the open fails, it returns roughly zero.
double fsync_file(const fs::path& p) {
  const auto t0 = std::chrono::steady_clock::now();
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With an even count this takes the upper middle value: {1,2,3,4} gives 3, not the 2.5 that
  // bench_util's median gives.
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The argument order matches what main passes to run_process below: parent pid, repository, data
  // home, name.
  if (argc == 6 && std::string(argv[1]) == "--child")
    return run_child(argv[2], argv[3], argv[4], argv[5]);

  const std::uint64_t mb = 1024 * 1024;
  const std::uint64_t small = (argc > 1 ? std::stoull(argv[1]) : 50) * mb;
  const std::uint64_t large = (argc > 2 ? std::stoull(argv[2]) : 200) * mb;
  // Sizes are given in MiB and converted to bytes; for example 50 becomes 52,428,800.
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;

  std::string tmpl = (fs::temp_directory_path() / "vz-bench-downloads-XXXXXX").string();
  const fs::path tmp = mkdtemp(tmpl.data());
  const fs::path models = tmp / "vozelle" / "models";

  // Incompressible bytes, generated as they are served: the server holds 1 MiB, not the file.
  std::string pattern(mb, '\0');
  // A fixed seed makes every run serve the same bytes; each xorshift step gives one byte from the
  // low 8 bits of its state.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& c : pattern) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  httplib::Server server;
  // pattern is captured by reference; serving is declared after it, so the server is stopped
  // before pattern is destroyed.
  auto route = [&](const std::string& name, std::uint64_t size) {
    server.Get("/resolve/main/ggml-" + name + ".bin", [&pattern, size](const httplib::Request&,
                                                                       httplib::Response& res) {
      res.set_content_provider(
          size, "application/octet-stream",
          [&pattern, size](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            const std::size_t at = offset % pattern.size();
            // Each call writes from the offset modulo 1 MiB up to the pattern's end or the file's
            // end, whichever is nearer: at offset 1.5 MiB of a 2 MiB file, at = 0.5 MiB and n =
            // 0.5 MiB.
            const std::size_t n = std::min<std::uint64_t>(pattern.size() - at, size - offset);
            return sink.write(pattern.data() + at, n);
          });
    });
  };
  // These names must match names[] below, so index 0 is the small file and index 1 the large one.
  route("tiny", small);
  route("base", large);
  const int port = server.bind_to_any_port("127.0.0.1");
  // Stopped and joined on every way out of main, failures included.
  struct Serving {
    httplib::Server& server;
    std::thread listener;
    ~Serving() {
      server.stop();
      listener.join();
    }
  } serving{server, std::thread([&] { server.listen_after_bind(); })};
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string repo = "http://127.0.0.1:" + std::to_string(port);
  // Resolved to an absolute path so the benchmark can start itself again in child mode.
  const std::string self = fs::canonical("/proc/self/exe").string();

  std::printf("download bench: %d rounds, sizes %llu MiB and %llu MiB, loopback %s\n", rounds,
              static_cast<unsigned long long>(small / mb),
              static_cast<unsigned long long>(large / mb), repo.c_str());
  struct Result {
    double ours = 0, curl = 0, curl_fsync = 0;
    long ours_rss = 0, curl_rss = 0;
  };
  // The final ratio divides results[1] by results[0], which is large over small.
  Result results[2];
  const char* names[2] = {"tiny", "base"};
  const std::uint64_t sizes[2] = {small, large};
  for (int s = 0; s < 2; ++s) {
    std::vector<double> ours, curl, curl_fsync;
    long ours_rss = 0, curl_rss = 0;
    unsigned long long events = 0;
    const fs::path target = models / ("ggml-" + std::string(names[s]) + ".bin");
    const fs::path curl_target = tmp / "curl.bin";
    for (int r = 0; r < rounds; ++r) {
      // Each round starts with no file at the target.
      fs::remove(target);
      const Run a =
          run_process({self, "--child", std::to_string(::getpid()), repo, tmp.string(), names[s]});
      if (!a.ok || fs::file_size(target) != sizes[s]) {
        std::fprintf(stderr, "our download failed\n");
        return 1;
      }
      ours.push_back(a.seconds);
      long own_peak = 0;
      if (std::FILE* f = std::fopen((tmp / "child.txt").c_str(), "r")) {
        // events keeps the last round's count; own_peak stays 0 when the file cannot be read.
        if (std::fscanf(f, "%llu %ld", &events, &own_peak) != 2) events = 0;
        std::fclose(f);
      }
      // The peak for our download is the child's own VmHWM, not the sampled a.max_rss_kb.
      ours_rss = std::max(ours_rss, own_peak);
      fs::remove(target);

      fs::remove(curl_target);
      const Run b = run_process({"/usr/bin/curl", "-s", "-f", "-o", curl_target.string(),
                                 repo + "/resolve/main/ggml-" + names[s] + ".bin"});
      if (!b.ok || fs::file_size(curl_target) != sizes[s]) {
        std::fprintf(stderr, "curl failed\n");
        return 1;
      }
      // The flush is timed after curl has exited and added to it as a separate figure.
      const double sync = fsync_file(curl_target);
      curl.push_back(b.seconds);
      curl_fsync.push_back(b.seconds + sync);
      curl_rss = std::max(curl_rss, b.max_rss_kb);
      fs::remove(curl_target);
    }
    results[s] = {median(ours), median(curl), median(curl_fsync), ours_rss, curl_rss};
    // Throughput is size over median time: 200 MiB in 0.5 s prints 400 MiB/s.
    const double size_mib = double(sizes[s]) / double(mb);
    std::printf(
        "%6.0f MiB: ours %.3f s (%.0f MiB/s), curl %.3f s, curl+fsync %.3f s; "
        "ratio ours/curl %.2f, ours/(curl+fsync) %.2f; peak RSS ours %ld KiB, curl %ld KiB "
        "(sampled); "
        "%llu progress events\n",
        size_mib, results[s].ours, size_mib / results[s].ours, results[s].curl,
        results[s].curl_fsync, results[s].ours / results[s].curl,
        results[s].ours / results[s].curl_fsync, ours_rss, curl_rss, events);
  }
  // With the defaults the file-size ratio is 4.0; a peak ratio well below it shows the peak does
  // not grow in step with the file.
  std::printf(
      "peak RSS ratio ours %llu MiB / %llu MiB: %.3f (file size ratio %.1f)\n",
      static_cast<unsigned long long>(large / mb), static_cast<unsigned long long>(small / mb),
      double(results[1].ours_rss) / double(results[0].ours_rss), double(large) / double(small));

  // The error_code form keeps a failed cleanup from throwing at exit.
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
