/*
 * Checks path joining as pure text, and the existence test and removal against real files in a
 * temporary directory made anew by each test. The file tests centre on symbolic links, where the
 * link and its target must be told apart, and on which failures give false and which throw. The
 * last two cover a removal's effects beyond the name: on a reader that has the file open, and on
 * the directory sync that follows.
 */
#include "rtl/IOUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string_view>

#include "rtl/Classes.h"
#include "rtl/TestFiles.h"

namespace rtl {
namespace {

TEST(IOUtils, Combine) {
  struct TCase {
    const char* Path1;
    const char* Path2;
    const char* Expected;
  };
  // Covers a separator that is already there, empty pieces on either side, and an absolute second
  // path replacing the first. ".." is joined as it stands, not resolved.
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
  // Chosen so that an empty, absolute or slash-ended piece appears in different positions, since
  // each of these changes where the path starts or whether a separator is added.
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
  // The nested call is the reference: joining all at once must not differ from joining step by
  // step.
  for (const auto& [A, B, C] : CASES)
    EXPECT_EQ(TPath::Combine({A, B, C}), TPath::Combine(TPath::Combine(A, B), C))
        << '"' << A << "\" + \"" << B << "\" + \"" << C << '"';
  // Fixed results as well, because the comparison above would also pass if both sides were wrong
  // alike.
  EXPECT_EQ(TPath::Combine({"/srv/quarnel", "images", "abc.jpg"}), "/srv/quarnel/images/abc.jpg");
  EXPECT_EQ(TPath::Combine({"images"}), "images");
  // An empty list has no first piece to start from and must give an empty path.
  EXPECT_EQ(TPath::Combine({}), "");
}

TEST(IOUtils, Exists) {
  testing::TTempDir Dir;
  testing::WriteFile(Dir.File("file"), "x");
  std::filesystem::create_directory(Dir.File("dir"));
  std::filesystem::create_symlink(Dir.File("file"), Dir.File("link-to-file"));
  std::filesystem::create_symlink(Dir.File("dir"), Dir.File("link-to-dir"));
  // The target is never created, so following this link fails while the link itself exists.
  std::filesystem::create_symlink(Dir.File("missing"), Dir.File("dangling"));

  struct TCase {
    const char* Name;
    bool Following;
    bool NotFollowing;
  };
  // The two columns differ only for the link to a directory and the dangling link. "file/below"
  // goes through a regular file, which counts as absent.
  const TCase Cases[] = {
      {"file", true, true},         {"dir", false, false},     {"link-to-file", true, true},
      {"link-to-dir", false, true}, {"dangling", false, true}, {"missing", false, false},
      {"file/below", false, false},
  };
  for (const TCase& Case : Cases) {
    // Relies on the default argument, which is to follow links.
    EXPECT_EQ(TFile::Exists(Dir.File(Case.Name)), Case.Following) << Case.Name;
    EXPECT_EQ(TFile::Exists(Dir.File(Case.Name), false), Case.NotFollowing) << Case.Name;
  }
  EXPECT_FALSE(TFile::Exists(""));
}

TEST(IOUtils, DeleteRemovesTheNameOnly) {
  testing::TTempDir Dir;
  testing::WriteFile(Dir.File("file"), "x");
  testing::WriteFile(Dir.File("target"), "kept");
  std::filesystem::create_directory(Dir.File("dir"));
  std::filesystem::create_symlink(Dir.File("target"), Dir.File("link"));
  std::filesystem::create_symlink(Dir.File("missing"), Dir.File("dangling"));
  // The order matters: "file" is listed twice, and the second removal must report false because
  // the first took the name away.
  const std::pair<const char*, bool> Cases[] = {
      {"file", true},     {"file", false},    {"link", true},
      {"dangling", true}, {"missing", false}, {"target/below", false},
  };
  for (const auto& [Name, Removed] : Cases)
    EXPECT_EQ(TFile::Delete(Dir.File(Name)), Removed) << Name;
  // Both links are gone, while the target of one and the directory remain.
  EXPECT_EQ(testing::Names(Dir.Path()), (std::set<std::string>{"dir", "target"}));
  EXPECT_EQ(testing::ReadFile(Dir.File("target")), "kept");
  try {
    // unlink refuses a directory on Linux with EISDIR, which is not among the errors reported as
    // false.
    TFile::Delete(Dir.File("dir"));
    ADD_FAILURE() << "no error";
  } catch (const EWriteError& E) {
    EXPECT_EQ(E.Message(), "Cannot delete file \"" + Dir.File("dir") + "\": Is a directory");
  }
}

// A reader that holds the file open reads all of it after the removal.
TEST(IOUtils, DeleteLeavesAnOpenReaderTheWholeFile) {
  testing::TTempDir Dir;
  const std::string Content = testing::RandomBytes(100000, 7);
  testing::WriteFile(Dir.File("photo.jpg"), Content);
  // Opened before the removal: Linux keeps an unlinked file's data until its last descriptor is
  // closed.
  std::ifstream Reader(Dir.File("photo.jpg"), std::ios::binary);
  ASSERT_TRUE(TFile::Delete(Dir.File("photo.jpg")));
  std::ostringstream Read;
  Read << Reader.rdbuf();
  EXPECT_EQ(Read.str(), Content);
}

// Removals inside a `TDirectorySyncs` leave the directory's sync to its `Sync`: once the
// directory is gone, the removals have succeeded and `Sync` is what fails, naming it.
TEST(IOUtils, DeletesInADirectorySyncsScopeSyncTheirDirectoryAtItsSync) {
  testing::TTempDir Dir;
  const std::string Store = Dir.File("store");
  std::filesystem::create_directory(Store);
  testing::WriteFile(Store + "/a.jpg", "photo");
  testing::WriteFile(Store + "/raw_a.jpg", "raw");
  // Must exist before the removals, so that they leave their syncs to it.
  TDirectorySyncs Syncs;
  EXPECT_TRUE(TFile::Delete(Store + "/a.jpg"));
  EXPECT_TRUE(TFile::Delete(Store + "/raw_a.jpg"));
  // Takes away the directory whose sync is still pending, which makes the moment of the sync
  // visible as an error.
  std::filesystem::remove_all(Store);
  try {
    Syncs.Sync();
    FAIL() << "no error";
  } catch (const EWriteError& E) {
    // The name has no trailing slash because Delete cuts the path just before its last one.
    EXPECT_EQ(E.Message(), "Cannot sync directory \"" + Store + "\": No such file or directory");
  }
}

}  // namespace
}  // namespace rtl
