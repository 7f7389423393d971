// Path joining and the file existence test.
#include "rtl/IOUtils.h"

#include <sys/stat.h>

#include <cerrno>

namespace rtl {

std::string TPath::Combine(std::string_view APath1, std::string_view APath2) {
  if (APath2.empty()) return std::string(APath1);
  if (APath1.empty() || APath2.front() == '/') return std::string(APath2);
  std::string Result(APath1);
  if (Result.back() != '/') Result += '/';
  return Result.append(APath2);
}

bool TFile::Exists(const std::string& APath, bool AFollowLink) {
  struct stat Status;
  auto Look = [&] {
    return AFollowLink ? ::stat(APath.c_str(), &Status) : ::lstat(APath.c_str(), &Status);
  };
  int Result = Look();
  if (Result != 0 && errno == ESTALE) Result = Look();
  if (Result != 0) return false;
  return S_ISREG(Status.st_mode) || (!AFollowLink && S_ISLNK(Status.st_mode));
}

}  // namespace rtl
