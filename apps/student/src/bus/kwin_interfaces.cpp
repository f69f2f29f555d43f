#include "bus/kwin_interfaces.hpp"

#include <fmt/core.h>

namespace pupilo::kwin {

std::string script_path(std::int32_t id) { return fmt::format("/Scripting/Script{}", id); }
std::string old_script_path(std::int32_t id) { return fmt::format("/{}", id); }

}  // namespace pupilo::kwin
