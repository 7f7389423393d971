// scripts/clean-store.sh against a store directory of the test's own: it removes the temporary
// files an interrupted save leaves once they are old enough, and nothing else.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>

#include "support/HostProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace QuarnelHost::testing;
using namespace rtl::testing;

const std::string SCRIPT = std::string(QUARNEL_FIXTURES_DIR) + "/../../scripts/clean-store.sh";

std::set<std::string> Tree(const std::string& ADirectory) {
  std::set<std::string> Names;
  for (const auto& Entry : fs::recursive_directory_iterator(ADirectory))
    Names.insert(Entry.path().lexically_relative(ADirectory).string());
  return Names;
}

TEST(CleanStore, RemovesOnlyOldTemporaryFilesOfASave) {
  TTempDir Store, Outside;
  const std::string Leftover = ".raw_cat.jpg.Ab3dE9xZ.tmp";
  // Old enough to go, but not a save's temporary file (or not a plain file directly in DIR).
  const std::set<std::string> Kept = {"cat.jpg",
                                      "raw_cat.jpg",
                                      ".cat.jpg.Ab3dE9x.tmp",
                                      ".cat.jpg.Ab3d_9xZ.tmp",
                                      "x.Ab3dE9xZ.tmp",
                                      ".Ab3dE9xZ.tmp",
                                      ".cat.jpg.Ab3dE9xZ.tmp.jpg",
                                      ".link.jpg.Ab3dE9xZ.tmp",
                                      ".dir.jpg.Ab3dE9xZ.tmp",
                                      "sub",
                                      "sub/.a.jpg.Ab3dE9xZ.tmp",
                                      ".fresh.jpg.Ab3dE9xZ.tmp"};
  WriteFile(Outside.File("target"), "not the store's");
  for (const std::string& Name : Kept) {
    if (Name == ".dir.jpg.Ab3dE9xZ.tmp" || Name == "sub")
      fs::create_directory(Store.File(Name));
    else if (Name == ".link.jpg.Ab3dE9xZ.tmp")
      fs::create_symlink(Outside.File("target"), Store.File(Name));
  }
  for (const std::string& Name : Kept)
    if (!fs::exists(fs::symlink_status(Store.File(Name)))) WriteFile(Store.File(Name), "keep");
  WriteFile(Store.File(Leftover), "half a photo");
  const auto TwoHoursAgo = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const auto& Entry : fs::recursive_directory_iterator(Store.Path()))
    if (Entry.path().filename() != ".fresh.jpg.Ab3dE9xZ.tmp" && !Entry.is_symlink())
      fs::last_write_time(Entry.path(), TwoHoursAgo);

  TProgramResult DryRun = RunProgram({"/bin/bash", SCRIPT, "--dry-run", Store.Path()});
  EXPECT_EQ(DryRun.ExitCode, 0) << DryRun.Stderr;
  EXPECT_EQ(DryRun.Stdout, "would remove " + Store.File(Leftover) + "\n");
  EXPECT_TRUE(fs::exists(Store.File(Leftover)));

  TProgramResult Run = RunProgram({"/bin/bash", SCRIPT, Store.Path()});
  EXPECT_EQ(Run.ExitCode, 0) << Run.Stderr;
  EXPECT_EQ(Run.Stdout, "removed " + Store.File(Leftover) + "\n");
  EXPECT_EQ(Tree(Store.Path()), Kept);
  EXPECT_EQ(ReadFile(Outside.File("target")), "not the store's");

  // A younger age limit takes the fresh one too; a bad one is refused.
  EXPECT_EQ(RunProgram({"/bin/bash", SCRIPT, Store.Path(), "0"}).ExitCode, 0);
  EXPECT_FALSE(fs::exists(Store.File(".fresh.jpg.Ab3dE9xZ.tmp")));
  EXPECT_EQ(RunProgram({"/bin/bash", SCRIPT, Store.Path(), "1h"}).ExitCode, 2);
  EXPECT_EQ(RunProgram({"/bin/bash", SCRIPT, Store.File("missing")}).ExitCode, 2);
}

// The leftover of a save, written two hours ago, in `ADirectory`; its path.
std::string OldLeftover(const std::string& ADirectory) {
  const std::string Path = ADirectory + "/.cat.jpg.Ab3dE9xZ.tmp";
  WriteFile(Path, "half a photo");
  fs::last_write_time(Path, fs::file_time_type::clock::now() - std::chrono::hours(2));
  return Path;
}

// DIR is a path and nothing else, whatever it starts with, and a link given as DIR leads to
// the store it names.
TEST(CleanStore, DirIsAlwaysTheStoreToClean) {
  TTempDir Work, Real;
  const std::string InWork = OldLeftover(Work.Path());
  WriteFile(Work.File("cat.jpg"), "a photo beside the store");
  const struct {
    const char* Name;
    std::string Dir;  // as given, relative to Work
    std::string Store;
  } CASES[] = {
      {"a name that reads as an action", "-delete", Work.File("-delete")},
      {"a name that reads as a test", "-true", Work.File("-true")},
      {"a name that reads as an operator", "!", Work.File("!")},
      {"a link to the store", "link", Real.Path()},
  };
  fs::create_directory(Work.File("-delete"));
  fs::create_directory(Work.File("-true"));
  fs::create_directory(Work.File("!"));
  fs::create_directory_symlink(Real.Path(), Work.File("link"));
  for (const auto& Case : CASES) {
    const std::string Leftover = OldLeftover(Case.Store);
    WriteFile(Case.Store + "/cat.jpg", "a photo");
    TProgramResult Run =
        RunProgram({"/usr/bin/env", "-C", Work.Path(), "/bin/bash", SCRIPT, Case.Dir});
    EXPECT_EQ(Run.ExitCode, 0) << Case.Name << ": " << Run.Stderr;
    EXPECT_FALSE(fs::exists(Leftover)) << Case.Name << ": " << Run.Stdout;
    EXPECT_TRUE(fs::exists(Case.Store + "/cat.jpg")) << Case.Name;
    EXPECT_TRUE(fs::exists(InWork)) << Case.Name << ": the working directory was cleaned";
    EXPECT_TRUE(fs::exists(Work.File("cat.jpg"))) << Case.Name;
    EXPECT_TRUE(fs::is_symlink(Work.File("link"))) << Case.Name;
  }
}

// Thumbnails are saved the same way into one folder per width in the thumbnails folder
// ("thumbnails/w320"), and where the file system has no anonymous files a save writes in a side
// folder (".saves/0" to ".saves/F") of the store or of a thumbnail folder; no other folder is
// looked into, and DIR may end in a slash.
TEST(CleanStore, RemovesOldTemporaryFilesOfThumbnailAndSideFolders) {
  TTempDir Store;
  for (const char* Folder : {"thumbnails/w320", "thumbnails/w320x", "w320", ".saves", ".saves/3",
                             ".saves/F", ".saves/G", ".saves/3/deeper", "thumbnails/w320/.saves",
                             "thumbnails/w320/.saves/A", "other", "other/.saves", "other/.saves/A"})
    fs::create_directories(Store.File(Folder));
  const std::set<std::string> Leftovers = {
      "thumbnails/w320/.cat.jpg.Ab3dE9xZ.tmp", ".saves/3/.cat.jpg.Ab3dE9xZ.tmp",
      ".saves/F/.raw_cat.jpg.Zz9dE9xZ.tmp", "thumbnails/w320/.saves/A/.cat.jpg.Ab3dE9xZ.tmp"};
  const std::set<std::string> Kept = {
      "thumbnails/w320/cat.jpg",          "thumbnails/w320x/.cat.jpg.Ab3dE9xZ.tmp",
      "thumbnails/.cat.jpg.Ab3dE9xZ.tmp", "w320/.cat.jpg.Ab3dE9xZ.tmp",
      ".saves/G/.cat.jpg.Ab3dE9xZ.tmp",   ".saves/3/deeper/.cat.jpg.Ab3dE9xZ.tmp",
      ".saves/.cat.jpg.Ab3dE9xZ.tmp",     "other/.saves/A/.cat.jpg.Ab3dE9xZ.tmp"};
  for (const std::string& Name : Leftovers) WriteFile(Store.File(Name), "half a file");
  for (const std::string& Name : Kept) WriteFile(Store.File(Name), "keep");
  const auto TwoHoursAgo = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const auto& Entry : fs::recursive_directory_iterator(Store.Path()))
    fs::last_write_time(Entry.path(), TwoHoursAgo);

  TProgramResult Run = RunProgram({"/bin/bash", SCRIPT, Store.Path() + "/"});
  EXPECT_EQ(Run.ExitCode, 0) << Run.Stderr;
  std::set<std::string> Removed;
  for (const std::string& Name : Leftovers) Removed.insert("removed " + Store.File(Name));
  std::set<std::string> Printed;
  std::istringstream Lines(Run.Stdout);
  for (std::string Line; std::getline(Lines, Line);) Printed.insert(Line);
  EXPECT_EQ(Printed, Removed);
  for (const std::string& Name : Leftovers) EXPECT_FALSE(fs::exists(Store.File(Name))) << Name;
  for (const std::string& Name : Kept) EXPECT_TRUE(fs::exists(Store.File(Name))) << Name;
}

}  // namespace
