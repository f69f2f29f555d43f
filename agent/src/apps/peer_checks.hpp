#pragma once
// Who is at the other end of the student-app socket.
//
// The socket is open to every local user, and an admitted app may raise
// hands, confirm files and receive the teacher's screen, files and input. So
// before serving a connection the agent makes sure the program is the
// installed student app, in the agent's own user namespace, started without
// variables that make it load code from elsewhere. Every refusal is a reason
// text, never an error of the agent.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/result.hpp"

namespace ostrel {

// A file as the file-status call reports it, following symbolic links.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The file a process runs (also when that file has been deleted).
struct ExeIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  uid_t owner = 0;
};

// Ok when the process `pid` may talk to the agent as the student app
// installed at `expected`; otherwise the reason.
lab::Result<void, std::string> check_peer(std::int32_t pid, const std::filesystem::path& expected);

// The executable rule alone: the expected file itself (a hard link counts), or
// the expected path marked " (deleted)" when the running file is root's and on
// the expected file's device (the app was updated while it ran).
lab::Result<void, std::string> check_peer_exe(std::string_view link_text,
                                              const ExeIdentity& running,
                                              const FileIdentity& expected_identity,
                                              const std::filesystem::path& expected);

// The bytes of /proc/<pid>/environ.
lab::Result<std::string, std::string> read_peer_environ(std::int32_t pid);

// Refuses the first entry that makes the dynamic loader or a toolkit load
// code from elsewhere.
lab::Result<void, std::string> check_peer_environment(std::string_view environ_block);

// Where a user name is looked up; tests point these at their own files.
struct UserNameSources {
  std::filesystem::path passwd = "/etc/passwd";
  std::string id_program = "id";
};

// The name of the user `uid`: /etc/passwd first, then `id -nu`; none when
// neither knows it.
std::optional<std::string> lookup_user_name(std::uint32_t uid, const UserNameSources& sources = {});

// The name the first passwd line with this uid gives (it may be empty).
std::optional<std::string> find_user_in_passwd(std::string_view passwd_text, std::uint32_t uid);

}  // namespace ostrel
