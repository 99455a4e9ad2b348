#include "app/run.h"

namespace vz {
int app_main(int, char**) { return 0; }
}  // namespace vz
