#pragma once

namespace lab {

// The version both programs report, set by the build.
const char* lab_version();

}  // namespace lab
