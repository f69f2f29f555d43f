#include "system/privileges.hpp"

#include "system/text_files.hpp"

#include <sstream>
#include <string>

namespace ostrel {

bool running_as_root(const std::filesystem::path& status) {
  auto text = read_file_bytes(status);
  if (!text) return false;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream words(line);
    std::string label, real, effective;
    if (!(words >> label >> real >> effective)) return false;
    return effective == "0";
  }
  return false;
}

}  // namespace ostrel
