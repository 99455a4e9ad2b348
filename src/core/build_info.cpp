/*
 * Returns one compile-time BuildInfo built from the VZ_BUILD_* macros, shared through a static
 * constant.
 */
#include "core/build_info.h"

namespace vz {

const BuildInfo& build_info() {
  static constexpr BuildInfo info{VZ_BUILD_VERSION, VZ_BUILD_UPDATE_ENDPOINT,
                                  VZ_BUILD_UPDATE_PUBKEY, VZ_BUILD_PRODUCT_URL,
                                  VZ_BUILD_WEBSITE_URL};
  return info;
}

}  // namespace vz
