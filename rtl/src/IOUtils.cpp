// Path joining and the file existence test.
#include "rtl/IOUtils.h"

#include <sys/stat.h>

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
  if (AFollowLink) return ::stat(APath.c_str(), &Status) == 0 && S_ISREG(Status.st_mode);
  return ::lstat(APath.c_str(), &Status) == 0 &&
         (S_ISREG(Status.st_mode) || S_ISLNK(Status.st_mode));
}

}  // namespace rtl
