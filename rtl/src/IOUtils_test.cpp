#include "rtl/IOUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string_view>

#include "rtl/TestFiles.h"

namespace rtl {
namespace {

TEST(IOUtils, Combine) {
  struct TCase {
    const char* Path1;
    const char* Path2;
    const char* Expected;
  };
  const TCase Cases[] = {
      {"/srv/quarnel", "images", "/srv/quarnel/images"},
      {"/srv/quarnel/", "images", "/srv/quarnel/images"},
      {"images", "abc.jpg", "images/abc.jpg"},
      {"", "abc.jpg", "abc.jpg"},
      {"/srv", "", "/srv"},
      {"", "", ""},
      {"/srv", "/etc/passwd", "/etc/passwd"},
      {"/", "x", "/x"},
      {"a", "b/c", "a/b/c"},
      {"a", "..", "a/.."},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(TPath::Combine(Case.Path1, Case.Path2), Case.Expected)
        << '"' << Case.Path1 << "\" + \"" << Case.Path2 << '"';
}

TEST(IOUtils, CombineOfManyPiecesJoinsThemAsPairsWould) {
  const std::array<std::string_view, 3> CASES[] = {
      {"/srv/quarnel", "images", "abc.jpg"},
      {"/srv/quarnel/", "images/", "abc.jpg"},
      {"", "images", "abc.jpg"},
      {"/srv", "", "abc.jpg"},
      {"/srv", "images", ""},
      {"/srv", "/etc", "passwd"},
      {"/srv", "images", "/etc/passwd"},
      {"", "", ""},
  };
  for (const auto& [A, B, C] : CASES)
    EXPECT_EQ(TPath::Combine({A, B, C}), TPath::Combine(TPath::Combine(A, B), C))
        << '"' << A << "\" + \"" << B << "\" + \"" << C << '"';
  EXPECT_EQ(TPath::Combine({"/srv/quarnel", "images", "abc.jpg"}), "/srv/quarnel/images/abc.jpg");
  EXPECT_EQ(TPath::Combine({"images"}), "images");
  EXPECT_EQ(TPath::Combine({}), "");
}

TEST(IOUtils, Exists) {
  testing::TTempDir Dir;
  testing::WriteFile(Dir.File("file"), "x");
  std::filesystem::create_directory(Dir.File("dir"));
  std::filesystem::create_symlink(Dir.File("file"), Dir.File("link-to-file"));
  std::filesystem::create_symlink(Dir.File("dir"), Dir.File("link-to-dir"));
  std::filesystem::create_symlink(Dir.File("missing"), Dir.File("dangling"));

  struct TCase {
    const char* Name;
    bool Following;
    bool NotFollowing;
  };
  const TCase Cases[] = {
      {"file", true, true},         {"dir", false, false},     {"link-to-file", true, true},
      {"link-to-dir", false, true}, {"dangling", false, true}, {"missing", false, false},
      {"file/below", false, false},
  };
  for (const TCase& Case : Cases) {
    EXPECT_EQ(TFile::Exists(Dir.File(Case.Name)), Case.Following) << Case.Name;
    EXPECT_EQ(TFile::Exists(Dir.File(Case.Name), false), Case.NotFollowing) << Case.Name;
  }
  EXPECT_FALSE(TFile::Exists(""));
}

}  // namespace
}  // namespace rtl
