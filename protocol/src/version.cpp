#include "protocol/version.hpp"

namespace lab::proto {

const char* protocol_library_version() { return "0.1.0"; }

}  // namespace lab::proto
