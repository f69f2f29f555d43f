#include "system/credentials.hpp"

#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::read_file;
using testing::ScratchDir;

const LabCredentials OLD{"old ca\n", "old cert\n", "old key\n"};
const LabCredentials NEW{"new ca\n", "new cert\n", "new key\n"};

std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".tmp") out.push_back(e.path().filename());
  }
  return out;
}

TEST(Credentials, WriteThenReadBack) {
  ScratchDir dir;
  const auto state = dir / "state";
  fs::create_directory(state);
  ::chmod(state.c_str(), 0755);
  // A stale temporary file of the key, readable by others, must not leak the key.
  dir.write("state/agent.key.tmp", "stale");
  ::chmod((state / "agent.key.tmp").c_str(), 0644);

  ASSERT_TRUE(write_credentials(state, NEW));
  EXPECT_EQ(file_mode(state), 0700u);
  for (const char* f : {"lab-ca.crt", "agent.crt", "agent.key"}) {
    EXPECT_EQ(file_mode(state / f), 0600u) << f;
  }
  EXPECT_TRUE(temp_files(state).empty());
  auto back = read_credentials(state);
  ASSERT_TRUE(back);
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, NEW);
}

TEST(Credentials, WriteMakesTheStateDirectoryPrivate) {
  ScratchDir dir;
  ASSERT_TRUE(write_credentials(dir / "a/b", NEW));
  EXPECT_EQ(file_mode(dir / "a/b"), 0700u);
  EXPECT_EQ(read_file(dir / "a/b/agent.key"), NEW.key);
}

TEST(Credentials, FailureMidwayKeepsTheOldSet) {
  ScratchDir dir;
  const auto& state = dir.path();
  ASSERT_TRUE(write_credentials(state, OLD));
  // The key's temporary name is taken by a folder: the third file cannot be written.
  fs::create_directory(state / "agent.key.tmp");
  auto r = write_credentials(state, NEW);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PairingError::Kind::Io);
  EXPECT_EQ(r.error().text(), "file error: Is a directory");
  EXPECT_EQ(read_file(state / "lab-ca.crt"), OLD.ca);
  EXPECT_EQ(read_file(state / "agent.crt"), OLD.cert);
  EXPECT_EQ(read_file(state / "agent.key"), OLD.key);
  // Our own temporary files are gone; the folder in the way is not ours to remove.
  EXPECT_EQ(temp_files(state), std::vector<std::string>{"agent.key.tmp"});
  EXPECT_TRUE(fs::is_directory(state / "agent.key.tmp"));
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A rename after the first fails: the files renamed before it get their old
// texts back, and a later write that can succeed replaces all three.
TEST(Credentials, FailedRenameBringsTheOldFilesBack) {
  for (const char* in_the_way : {"agent.crt", "agent.key"}) {
    SCOPED_TRACE(in_the_way);
    ScratchDir dir;
    const auto& state = dir.path();
    ASSERT_TRUE(write_credentials(state, OLD));
    fs::remove(state / in_the_way);
    fs::create_directory(state / in_the_way);
    const LabCredentials before{read_file(state / "lab-ca.crt"), read_file(state / "agent.crt"),
                                read_file(state / "agent.key")};

    auto r = write_credentials(state, NEW);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "file error: Is a directory");
    EXPECT_EQ(read_file(state / "lab-ca.crt"), before.ca);
    EXPECT_EQ(read_file(state / "agent.crt"), before.cert);
    EXPECT_EQ(read_file(state / "agent.key"), before.key);
    EXPECT_TRUE(fs::is_directory(state / in_the_way));
    EXPECT_EQ(entries(state), (std::vector<std::string>{"agent.crt", "agent.key", "lab-ca.crt"}));
    for (const char* f : {"lab-ca.crt", "agent.crt", "agent.key"}) {
      if (std::string_view(f) != in_the_way) {
        EXPECT_EQ(file_mode(state / f), 0600u) << f;
      }
    }

    fs::remove(state / in_the_way);
    ASSERT_TRUE(write_credentials(state, NEW));
    EXPECT_EQ(**read_credentials(state), NEW);
    EXPECT_EQ(entries(state), (std::vector<std::string>{"agent.crt", "agent.key", "lab-ca.crt"}));
  }
}

TEST(Credentials, ReadNotPaired) {
  ScratchDir dir;
  EXPECT_FALSE(*read_credentials(dir / "nothing-here"));
  dir.write("lab-ca.crt", "ca");
  dir.write("agent.crt", "cert");
  EXPECT_FALSE(*read_credentials(dir.path()));  // agent.key missing
}

TEST(Credentials, ReadErrorIsTheFirstInFileOrder) {
  ScratchDir dir;
  dir.write("lab-ca.crt", "ca");
  fs::create_directory(dir / "agent.crt");   // unreadable: a folder
  dir.write("agent.key", "bad \xff bytes");  // unreadable too: not UTF-8
  auto r = read_credentials(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "file error: Is a directory");

  fs::remove(dir / "agent.crt");
  dir.write("agent.crt", "cert");
  r = read_credentials(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "file error: stream did not contain valid UTF-8");
}

TEST(Credentials, UnpairForgetsTheLabAndKeepsTheDeviceId) {
  ScratchDir dir;
  ASSERT_TRUE(write_credentials(dir.path(), NEW));
  dir.write("last-hub", "10.0.0.1:7401");
  dir.write("device-id", "pc-1");
  for (int round = 0; round < 2; ++round) {  // twice: not paired is fine too
    auto text = unpair(dir.path());
    ASSERT_TRUE(text) << round;
    EXPECT_EQ(*text, "This PC has forgotten its lab. Pair it again with: ostreld pair <code>\n");
    for (const char* f : {"lab-ca.crt", "agent.crt", "agent.key", "last-hub"}) {
      EXPECT_FALSE(fs::exists(dir / f)) << f;
    }
    EXPECT_EQ(read_file(dir / "device-id"), "pc-1");
  }
}

TEST(Credentials, RemoveStopsAtAFileItCannotDelete) {
  ScratchDir dir;
  ASSERT_TRUE(write_credentials(dir.path(), NEW));
  fs::remove(dir / "agent.crt");
  fs::create_directories(dir / "agent.crt/inside");  // a non-empty folder cannot be unlinked
  auto r = remove_credentials(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PairingError::Kind::Io);
  EXPECT_FALSE(fs::exists(dir / "lab-ca.crt"));
  EXPECT_TRUE(fs::exists(dir / "agent.key"));
}

TEST(PairingError, Texts) {
  const std::pair<PairingError, std::string> cases[] = {
      {PairingError::wrong_code(), "pairing code did not match"},
      {PairingError::pake("bad message"), "pairing failed: bad message"},
      {PairingError::cert("x"), "certificate error: x"},
      {PairingError::tls("y"), "TLS setup error: y"},
      {PairingError::pem("certificate: no items found"), "certificate: no items found"},
      {PairingError::io("Permission denied"), "file error: Permission denied"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.text(), text);
  EXPECT_EQ(PairingError::io("a \"b\"").debug_text(), "Io(\"a \\\"b\\\"\")");
  EXPECT_EQ(PairingError::wrong_code().debug_text(), "WrongCode");
}

}  // namespace
}  // namespace ostrel
