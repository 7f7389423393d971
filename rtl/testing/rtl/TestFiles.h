// Test support for everything that touches the file system: a fresh directory under the
// system's temporary directory, removed with its contents when the object goes, and whole-file
// reads, writes and listings. For tests only; use an object from one thread.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace rtl::testing {

class TTempDir {
 public:
  // Throws `std::system_error` when the directory cannot be made.
  TTempDir() {
    std::string Template =
        (std::filesystem::temp_directory_path() / "quarnel-test-XXXXXX").string();
    if (::mkdtemp(Template.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    FPath = Template;
  }
  ~TTempDir() {
    std::error_code Ignored;
    std::filesystem::remove_all(FPath, Ignored);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::string& Path() const { return FPath; }
  // `Path()/AName`.
  std::string File(const std::string& AName) const { return FPath + "/" + AName; }

 private:
  std::string FPath;
};

// The whole content of a file; throws `std::runtime_error` when it cannot be read.
inline std::string ReadFile(const std::string& APath) {
  std::ifstream In(APath, std::ios::binary);
  if (!In) throw std::runtime_error("cannot read " + APath);
  std::ostringstream Content;
  Content << In.rdbuf();
  return Content.str();
}

// Creates or replaces a file with `AContent`; throws `std::runtime_error` on failure.
inline void WriteFile(const std::string& APath, const std::string& AContent) {
  std::ofstream Out(APath, std::ios::binary | std::ios::trunc);
  Out.write(AContent.data(), static_cast<std::streamsize>(AContent.size()));
  if (!Out.flush()) throw std::runtime_error("cannot write " + APath);
}

// The names of the entries directly in `ADirectory`, files and directories alike.
inline std::set<std::string> Names(const std::string& ADirectory) {
  std::set<std::string> Result;
  for (const auto& Entry : std::filesystem::directory_iterator(ADirectory))
    Result.insert(Entry.path().filename().string());
  return Result;
}

// Every entry directly in `ADirectory` with its content ("<directory>" for a directory), to
// show what a request changed.
inline std::map<std::string, std::string> Listing(const std::string& ADirectory) {
  std::map<std::string, std::string> Result;
  for (const auto& Entry : std::filesystem::directory_iterator(ADirectory))
    Result[Entry.path().filename().string()] =
        Entry.is_directory() ? "<directory>" : ReadFile(Entry.path().string());
  return Result;
}

// `ASize` pseudo-random bytes, the same for the same `ASeed`.
inline std::string RandomBytes(std::size_t ASize, unsigned ASeed) {
  std::mt19937 Random(ASeed);
  std::string Bytes(ASize, '\0');
  for (char& C : Bytes) C = static_cast<char>(Random());
  return Bytes;
}

}  // namespace rtl::testing
