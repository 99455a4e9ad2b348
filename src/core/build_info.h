#pragma once
// What the build baked into the program (see vz_build_info in CMakeLists.txt).
#include <string_view>

namespace vz {

struct BuildInfo {
  std::string_view version;          // the program's version, e.g. "1.33.1"
  std::string_view update_endpoint;  // https manifest address; empty: the program never updates
  std::string_view update_pubkey;    // Base64 of the minisign public-key file that signs packages
  std::string_view product_url;      // page about the product's releases
  std::string_view website_url;      // the web site the about dialog links to
};

const BuildInfo& build_info();

}  // namespace vz
