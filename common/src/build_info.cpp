#include "common/build_info.hpp"

namespace lab {

const char* lab_version() { return LAB_VERSION; }

}  // namespace lab
