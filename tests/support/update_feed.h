#pragma once
// A loopback update feed for tests: an https server on 127.0.0.1 whose certificate comes from a
// CA that openssl makes for the test run, packages signed by Debian's minisign with the build
// tree's test key (or a second key), and a manifest offering them. Needs
// CPPHTTPLIB_OPENSSL_SUPPORT and VZ_TEST_UPDATE_DIR.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "shell/json.h"
#include "support/scratch_dir.h"

namespace vz::test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (::pclose(p) != 0) ADD_FAILURE() << command << "\n" << out;
  }
  return out;
}

inline Bytes bytes_of(const std::string& s) {
  return Bytes(s.begin(), s.end());
}
inline std::string text_of(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// One folder for the test run: a CA and a server certificate for 127.0.0.1 made by openssl, and a
// second minisign key beside the build tree's test key.
struct Material {
  test::ScratchDir dir{"vz-updates"};
  fs::path ca = dir.path() / "ca.pem";
  fs::path cert = dir.path() / "server.pem";
  fs::path key = dir.path() / "server.key";
  fs::path our_key = fs::path(VZ_TEST_UPDATE_DIR) / "test.key";
  fs::path our_pub = fs::path(VZ_TEST_UPDATE_DIR) / "test.pub";
  fs::path other_key = dir.path() / "other.key";
  fs::path other_pub = dir.path() / "other.pub";
  Material() {
    const std::string d = dir.path().string();
    run("cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=vozelle-test-ca -addext basicConstraints=critical,CA:TRUE"
        " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
        "-subj /CN=127.0.0.1"
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext.cnf");
    run("minisign -G -W -p " + other_pub.string() + " -s " + other_key.string());
  }
  // The text of the .minisig that minisign writes for `data`.
  std::string sign(const Bytes& data, const fs::path& secret, bool legacy = false,
                   const std::string& trusted = "vozelle test") const {
    static std::atomic<int> n{0};
    const fs::path file = dir.path() / ("signed-" + std::to_string(++n));
    test::write_file(file, text_of(data));
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + secret.string() + " -m " +
        file.string() + " -t '" + trusted + "'");
    return test::read_file(file.string() + ".minisig");
  }
  // Signed as scripts/release signs a package of `version`.
  std::string sign_release(const Bytes& data, const std::string& version,
                           const fs::path& secret) const {
    return sign(data, secret, false,
                "vozelle version:" + version + " file:vozelle-" + version + "-linux-x86_64.tar.gz");
  }
  std::string setting(const fs::path& pub) const {
    return run("python3 " VZ_SOURCE_DIR "/scripts/update_key.py encode " + pub.string())
        .substr(0, 152);
  }
};

inline Material& material() {
  static Material m;
  return m;
}

// An https server on 127.0.0.1 with the test certificate, serving a manifest and a package.
class Feed {
 public:
  Feed() : server(material().cert.c_str(), material().key.c_str()) {
    server.Get("/tools/vozelle/latest.json",
               [this](const httplib::Request& req, httplib::Response& res) {
                 ++manifest_requests;
                 accept = req.get_header_value("Accept");
                 while (hold_manifest && !release_manifest)
                   std::this_thread::sleep_for(std::chrono::milliseconds(5));
                 res.set_content(manifest, "application/json");
               });
    server.Get("/pkg/vozelle.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      ++package_requests;
      if (hold_package) {
        while (!release_package) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (package_status != 200) {
        res.status = package_status;
        return;
      }
      res.set_content(text_of(package), "application/gzip");
    });
    server.Get("/pkg/redirect", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(redirect_to);
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Feed() {
    release_package = true;
    release_manifest = true;
    server.stop();
    thread_.join();
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }
  // A manifest offering `version` at `path`, signed by `signature` (a .minisig text).
  void offer(const std::string& version, const Bytes& bytes, const std::string& signature,
             const std::string& path = "/pkg/vozelle.tar.gz") {
    package = bytes;
    Json m = {{"version", version},
              {"notes", "test"},
              {"platforms",
               {{"linux-x86_64", {{"url", base() + path}, {"signature", base64(signature)}}}}}};
    manifest = m.dump();
  }
  static std::string base64(const std::string& s) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < s.size(); i += 3) {
      std::uint32_t n = std::uint8_t(s[i]) << 16;
      if (i + 1 < s.size()) n |= std::uint8_t(s[i + 1]) << 8;
      if (i + 2 < s.size()) n |= std::uint8_t(s[i + 2]);
      out += a[n >> 18];
      out += a[(n >> 12) & 63];
      out += i + 1 < s.size() ? a[(n >> 6) & 63] : '=';
      out += i + 2 < s.size() ? a[n & 63] : '=';
    }
    return out;
  }

  httplib::SSLServer server;
  int port = 0;
  std::string manifest = R"({"version":"0.0.1"})";
  Bytes package;
  int package_status = 200;
  std::string redirect_to;
  std::atomic<bool> hold_package{false}, release_package{false};
  std::atomic<bool> hold_manifest{false}, release_manifest{false};
  std::atomic<int> manifest_requests{0}, package_requests{0};
  std::string accept;

 private:
  std::thread thread_;
};

}  // namespace vz::test
