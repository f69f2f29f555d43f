#pragma once

namespace lab::proto {

const char* protocol_library_version();

}  // namespace lab::proto
