#include "apps/peer_checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "common/process.hpp"
#include "protocol/utf8.hpp"
#include "system/text_files.hpp"

namespace ostrel {
namespace {

namespace proto = lab::proto;
using lab::fail;

std::string os_error_text(int err) { return std::system_category().message(err); }

std::string proc_path(std::int32_t pid, std::string_view leaf) {
  return fmt::format("/proc/{}/{}", pid, leaf);
}

struct StatResult {
  struct stat st {};
  int err = 0;
};

StatResult stat_path(const std::string& path) {
  StatResult r;
  if (::stat(path.c_str(), &r.st) != 0) r.err = errno;
  return r;
}

// Variables that point a loader or a toolkit at code, whatever their value.
constexpr std::array<std::string_view, 37> kAlwaysRefused = {
    "GCONV_PATH",
    "GTK_PATH",
    "GTK_EXE_PREFIX",
    "GTK_IM_MODULE_FILE",
    "GDK_PIXBUF_MODULE_FILE",
    "GDK_PIXBUF_MODULEDIR",
    "GIO_EXTRA_MODULES",
    "GIO_MODULE_DIR",
    "GST_PLUGIN_PATH",
    "GST_PLUGIN_PATH_1_0",
    "GST_PLUGIN_SYSTEM_PATH",
    "GST_PLUGIN_SYSTEM_PATH_1_0",
    "GST_PLUGIN_SCANNER",
    "GST_PLUGIN_SCANNER_1_0",
    "GST_REGISTRY",
    "GST_REGISTRY_1_0",
    "WEBKIT_EXEC_PATH",
    "WEBKIT_INJECTED_BUNDLE_PATH",
    "WEBKIT_INSPECTOR_SERVER",
    "WEBKIT_INSPECTOR_HTTP_SERVER",
    "LIBGL_DRIVERS_PATH",
    "GBM_BACKENDS_PATH",
    "__EGL_VENDOR_LIBRARY_FILENAMES",
    "__EGL_VENDOR_LIBRARY_DIRS",
    "__EGL_EXTERNAL_PLATFORM_CONFIG_FILENAMES",
    "__EGL_EXTERNAL_PLATFORM_CONFIG_DIRS",
    "VK_ICD_FILENAMES",
    "VK_DRIVER_FILES",
    "VK_ADD_DRIVER_FILES",
    "VK_LAYER_PATH",
    "VK_ADD_LAYER_PATH",
    "VK_IMPLICIT_LAYER_PATH",
    "VK_ADD_IMPLICIT_LAYER_PATH",
    "VK_INSTANCE_LAYERS",
    "VK_LOADER_LAYERS_ENABLE",
    "LIBVA_DRIVERS_PATH",
    "VDPAU_DRIVER_PATH",
};

// Variables that name a module: a plain name is fine, a path is not.
constexpr std::array<std::string_view, 7> kNamesOnly = {
    "GTK_MODULES",
    "GTK3_MODULES",
    "__GLX_VENDOR_LIBRARY_NAME",
    "MESA_LOADER_DRIVER_OVERRIDE",
    "GBM_BACKEND",
    "LIBVA_DRIVER_NAME",
    "VDPAU_DRIVER",
};

bool is_plain_name(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == ':';
  });
}

bool contains(const auto& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

bool refused_entry(std::string_view name, std::string_view value) {
  if (name.starts_with("LD_")) return true;
  if (contains(kAlwaysRefused, name)) return true;
  return contains(kNamesOnly, name) && !is_plain_name(value);
}

// A passwd uid field: an unsigned 32-bit decimal number, one leading '+'
// allowed, nothing but digits otherwise.
std::optional<std::uint32_t> parse_uid_field(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc{} || end != field.data() + field.size()) return std::nullopt;
  return value;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

lab::Result<void, std::string> check_peer_exe(std::string_view link_text,
                                              const ExeIdentity& running,
                                              const FileIdentity& expected_identity,
                                              const std::filesystem::path& expected) {
  if (running.device == expected_identity.device && running.inode == expected_identity.inode) {
    return {};
  }
  const std::string deleted = expected.native() + " (deleted)";
  if (link_text == deleted && running.device == expected_identity.device && running.owner == 0) {
    return {};
  }
  return fail(fmt::format("{} is not the student app", proto::utf8_sanitize(link_text)));
}

lab::Result<std::string, std::string> read_peer_environ(std::int32_t pid) {
  auto block = read_file_bytes(proc_path(pid, "environ"));
  if (!block) {
    return fail(
        fmt::format("cannot read the connecting program's environment: {}", block.error().text));
  }
  return std::move(*block);
}

lab::Result<void, std::string> check_peer_environment(std::string_view block) {
  while (!block.empty()) {
    std::size_t end = block.find('\0');
    std::string_view entry = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 1);
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    std::string_view value = entry.substr(eq + 1);
    if (refused_entry(name, value)) {
      return fail(
          fmt::format("the student app was started with {}, which loads code from elsewhere",
                      proto::utf8_sanitize(name)));
    }
  }
  return {};
}

lab::Result<void, std::string> check_peer(std::int32_t pid, const std::filesystem::path& expected) {
  if (pid < 0) return fail(std::string("the connecting process is unknown"));

  StatResult peer_ns = stat_path(proc_path(pid, "ns/user"));
  if (peer_ns.err != 0) {
    return fail(fmt::format("cannot see the connecting program's namespace: {}",
                            os_error_text(peer_ns.err)));
  }
  StatResult own_ns = stat_path("/proc/self/ns/user");
  if (own_ns.err != 0) {
    return fail(fmt::format("cannot see the agent's namespace: {}", os_error_text(own_ns.err)));
  }
  if (peer_ns.st.st_dev != own_ns.st.st_dev || peer_ns.st.st_ino != own_ns.st.st_ino) {
    return fail(std::string("the connecting program runs in a user namespace of its own"));
  }

  const std::string exe_path = proc_path(pid, "exe");
  std::vector<char> link(4096);
  ssize_t n;
  for (;;) {
    n = ::readlink(exe_path.c_str(), link.data(), link.size());
    if (n < 0)
      return fail(fmt::format("cannot see the connecting program: {}", os_error_text(errno)));
    if (static_cast<std::size_t>(n) < link.size()) break;
    link.resize(link.size() * 2);  // the text may have been cut: read it again, whole
  }
  std::string_view link_text(link.data(), static_cast<std::size_t>(n));

  StatResult running = stat_path(exe_path);
  if (running.err != 0) {
    return fail(fmt::format("cannot see the connecting program: {}", os_error_text(running.err)));
  }
  StatResult wanted = stat_path(expected.native());
  if (wanted.err != 0) {
    return fail(fmt::format("cannot see {}: {}", proto::utf8_sanitize(expected.native()),
                            os_error_text(wanted.err)));
  }

  auto exe = check_peer_exe(link_text,
                            ExeIdentity{running.st.st_dev, running.st.st_ino, running.st.st_uid},
                            FileIdentity{wanted.st.st_dev, wanted.st.st_ino}, expected);
  if (!exe) return exe;

  auto environ_block = read_peer_environ(pid);
  if (!environ_block) return fail(std::move(environ_block).error());
  return check_peer_environment(*environ_block);
}

std::optional<std::string> find_user_in_passwd(std::string_view text, std::uint32_t uid) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);

    std::size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    std::size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::size_t c3 = line.find(':', c2 + 1);
    std::string_view field =
        line.substr(c2 + 1, c3 == std::string_view::npos ? std::string_view::npos : c3 - c2 - 1);
    if (parse_uid_field(field) == uid) return std::string(line.substr(0, c1));
  }
  return std::nullopt;
}

std::optional<std::string> lookup_user_name(std::uint32_t uid, const UserNameSources& sources) {
  if (auto text = read_small_file(sources.passwd); text && proto::utf8_valid(*text)) {
    if (auto name = find_user_in_passwd(*text, uid)) return name;
  }
  lab::process::Command id{
      sources.id_program, {"-nu", std::to_string(uid)}, std::nullopt, std::chrono::seconds(10)};
  auto ran = lab::process::run(id);
  if (!ran || !ran->success()) return std::nullopt;
  std::string_view name = proto::trim_unicode_ws(ran->out);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace ostrel
