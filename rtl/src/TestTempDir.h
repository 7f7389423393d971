// Test support: a fresh directory under the system's temporary directory, removed with all its
// contents when the object is freed. One per test; not shared between threads.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace rtl::test {

class TTempDir {
 public:
  TTempDir() {
    std::string Template = (std::filesystem::temp_directory_path() / "rtl-test-XXXXXX").string();
    if (::mkdtemp(Template.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    FPath = Template;
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  ~TTempDir() {
    std::error_code Ignored;
    std::filesystem::remove_all(FPath, Ignored);
  }

  // The path of `AName` inside the directory.
  std::string operator/(const std::string& AName) const { return FPath + "/" + AName; }
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

inline void WriteFile(const std::string& APath, const std::string& AContent) {
  std::ofstream(APath, std::ios::binary) << AContent;
}

inline std::string ReadFile(const std::string& APath) {
  std::ifstream File(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(File), {});
}

}  // namespace rtl::test
