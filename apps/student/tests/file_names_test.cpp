#include "files/file_names.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "files/documents_folder.hpp"
#include "protocol/utf8.hpp"
#include "test_support.hpp"

namespace pupilo {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

const std::string KHMER_KA = "\xE1\x9E\x80";  // ក, three bytes

TEST(OfferedNames, RefuseWhatCannotBeASingleSafeName) {
  struct Case {
    std::string name;
    bool allowed;
  };
  const Case cases[] = {
      {"report.pdf", true},
      {"...", true},
      {"a b", true},
      {repeat("a", 120), true},
      {repeat("a", 121), false},
      {repeat(KHMER_KA, 120), true},  // 360 bytes, but 120 characters
      {repeat(KHMER_KA, 121), false},
      {"", false},
      {"   ", false},
      {"\xE3\x80\x80", false},  // only an ideographic space
      {".", false},
      {"..", false},
      {"../etc/passwd", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"line\nbreak", false},
      {"del\x7f", false},
      {"c1\xC2\x9F", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(offered_name_allowed(c.name), c.allowed) << c.name;
  }
}

TEST(CleanFileName, MakesTheNameSafeOnEverySystem) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a:b?.txt", "a_b_.txt"},
      {"q\"*<>|.txt", "q_____.txt"},
      {"tab\there", "tab_here"},
      {"  padded.pdf \xC2\xA0", "padded.pdf"},
      {"notes. . .", "notes"},
      {"...", "file"},
      {"con.txt", "_con.txt"},
      {"Con.TXT", "_Con.TXT"},
      {"nul", "_nul"},
      {"aux.tar.gz", "_aux.tar.gz"},
      {"LPT0", "_LPT0"},
      {"com9.doc", "_com9.doc"},
      {"COM10.txt", "COM10.txt"},
      {"CONSOLE", "CONSOLE"},
      {"conx.txt", "conx.txt"},
      {repeat(KHMER_KA, 3) + ".pdf", repeat(KHMER_KA, 3) + ".pdf"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_file_name(c.in), c.out) << c.in;
}

TEST(CandidateFileName, NumbersDuplicatesBeforeTheExtension) {
  EXPECT_EQ(candidate_file_name(split_file_name("report.pdf"), 1), "report.pdf");
  EXPECT_EQ(candidate_file_name(split_file_name("report.pdf"), 2), "report (2).pdf");
  EXPECT_EQ(candidate_file_name(split_file_name("a.tar.gz"), 999), "a.tar (999).gz");
  EXPECT_EQ(candidate_file_name(split_file_name(".bashrc"), 3), ".bashrc (3)");
  EXPECT_EQ(candidate_file_name(split_file_name("README"), 2), "README (2)");
}

TEST(CandidateFileName, ALongKhmerNameIsShortenedToFitTheFileSystem) {
  const std::string name = repeat(KHMER_KA, 110) + ".pdf";  // 334 bytes
  for (int attempt : {1, 2, 999}) {
    const std::string cut = candidate_file_name(split_file_name(name), attempt);
    EXPECT_LE(cut.size(), MAX_NAME_BYTES);
    EXPECT_GT(cut.size(), MAX_NAME_BYTES - 3) << "cut no more than needed";
    EXPECT_TRUE(lab::proto::utf8_valid(cut)) << "never inside a character";
    EXPECT_TRUE(
        cut.ends_with(attempt == 1 ? std::string(".pdf") : fmt::format(" ({}).pdf", attempt)));
  }
  const std::string long_ext = "a." + repeat(KHMER_KA, 100);
  const std::string cut = candidate_file_name(split_file_name(long_ext), 2);
  EXPECT_LE(cut.size(), MAX_NAME_BYTES);
  EXPECT_TRUE(cut.starts_with("a (2).")) << cut;
  EXPECT_TRUE(lab::proto::utf8_valid(cut));
}

TEST(FileOpens, OnlyKnownDocumentsPicturesAndMedia) {
  struct Case {
    const char* name;
    bool opens;
  };
  const Case cases[] = {
      {"Report.PDF", true},   {"photo.jpeg", true}, {"clip.MpEg", true}, {"sheet.xlsx", true},
      {"archive.zip", false}, {".pdf", false},      {"noext", false},    {"a:b.pdf", false},
      {"x.pdf.", false},      {"x.pdf ", false},    {"run.sh", false},   {"page.html", false},
  };
  for (const Case& c : cases) EXPECT_EQ(file_opens(c.name), c.opens) << c.name;
}

TEST(UserDirs, TheDocumentsEntry) {
  const std::filesystem::path home = "/home/dara";
  struct Case {
    std::string text;
    std::optional<std::filesystem::path> expected;
  };
  const Case cases[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", home / "Documents"},
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_DOCUMENTS_DIR=\"$HOME/ឯកសារ\"\n",
       home / "ឯកសារ"},
      {"XDG_DOCUMENTS_DIR=\"/srv/docs\"", std::filesystem::path("/srv/docs")},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"", home},
      {"XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"", home / "My \"Docs\""},
      {"XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"", home / "b"},
      {"XDG_DOCUMENTS_DIR=$HOME/unquoted", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"relative/path\"", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"$HOME/open", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(documents_from_user_dirs(c.text, home), c.expected) << c.text;
  }
  EXPECT_EQ(documents_from_user_dirs("XDG_DOCUMENTS_DIR=\"$HOME/x\"", std::nullopt), std::nullopt);
}

TEST(UserDirs, FoundInTheXdgConfigFolderOrUnderHome) {
  test::TempDir home;
  std::filesystem::create_directories(home / "cfg");
  std::filesystem::create_directories(home / ".config");
  test::write_file(home / "cfg" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/FromXdg\"\n");
  test::write_file(home / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/FromDot\"\n");
  {
    test::EnvGuard env{{"HOME", home.path().string()},
                       {"XDG_CONFIG_HOME", (home / "cfg").string()}};
    EXPECT_EQ(documents_folder(), home / "FromXdg");
  }
  {
    test::EnvGuard env{{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
    EXPECT_EQ(documents_folder(), home / "FromDot");
  }
  {
    test::EnvGuard env{{"HOME", home.path().string()},
                       {"XDG_CONFIG_HOME", (home / "none").string()}};
    EXPECT_EQ(documents_folder(), home.path()) << "no entry: the home folder";
  }
}

// No HOME and no password entry, but an absolute XDG_CONFIG_HOME with a user-dirs file.
TEST(UserDirs, AnAccountWithoutHome) {
  test::TempDir cfg;
  const std::string config = cfg.path().string();
  test::write_file(cfg / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/class/docs\"\n");
  EXPECT_EQ(documents_folder_from(std::nullopt, config.c_str()),
            std::filesystem::path("/srv/class/docs"))
      << "an absolute entry needs no home";
  test::write_file(cfg / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
  EXPECT_EQ(documents_folder_from(std::nullopt, config.c_str()), std::nullopt)
      << "a $HOME entry without a home: no Documents folder";
  EXPECT_EQ(documents_folder_from(std::nullopt, nullptr), std::nullopt);
  EXPECT_EQ(documents_folder_from(std::nullopt, "relative/cfg"), std::nullopt);
}

}  // namespace
}  // namespace pupilo
