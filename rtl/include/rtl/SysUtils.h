// The runtime's base object and exception types, and the small text helpers the module uses.
// Every exception the runtime raises derives from `Exception`; each class has an out-of-line
// virtual destructor so a `catch` in the host matches what a module throws.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "rtl/Export.h"

namespace rtl {

// Root of the runtime's class tree: objects are freed through a virtual destructor.
class RTL_API TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject();
};

// Base of every runtime error; `Message` is meant for a person.
class RTL_API Exception : public std::exception {
 public:
  explicit Exception(std::string AMessage);
  ~Exception() override;
  const char* what() const noexcept override;
  const std::string& Message() const noexcept { return FMessage; }

 private:
  std::string FMessage;
};

// A stream operation failed; the subclasses say which.
class RTL_API EStreamError : public Exception {
 public:
  using Exception::Exception;
  ~EStreamError() override;
};

// A file could not be created (or replaced) under the given name.
class RTL_API EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
  ~EFCreateError() override;
};

// A file could not be opened.
class RTL_API EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
  ~EFOpenError() override;
};

// Fewer bytes could be read than were required.
class RTL_API EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
  ~EReadError() override;
};

// Bytes could not be written (or flushed to disk).
class RTL_API EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
  ~EWriteError() override;
};

// An object was not of the class an operation insisted on.
class RTL_API EInvalidCast : public Exception {
 public:
  using Exception::Exception;
  ~EInvalidCast() override;
};

// Input that came from outside (a request body, a header) is not well-formed. Hosts answer
// it as the client's error; its message must therefore hold nothing but a description of the
// input's fault.
class RTL_API EMalformedInput : public Exception {
 public:
  using Exception::Exception;
  ~EMalformedInput() override;
};

// Input that came from outside goes past a limit set on it (too many parts in a form, too long
// a part header). Hosts answer it as too large a request; its message names the limit and
// holds nothing else.
class RTL_API ELimitExceeded : public Exception {
 public:
  using Exception::Exception;
  ~ELimitExceeded() override;
};

// A resource (a form, a package record) that a module should carry is missing or unreadable.
class RTL_API EResNotFound : public Exception {
 public:
  using Exception::Exception;
  ~EResNotFound() override;
};

// ASCII letter case; every other byte (UTF-8 sequences included) stays as it is.
inline char LowerCaseChar(char C) {
  return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
}
inline char UpperCaseChar(char C) {
  return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 'a' + 'A') : C;
}

// The value of the hexadecimal digit `C` (either case), or -1 for any other byte.
inline int HexDigitValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// Whether `A` and `B` are the same text, ASCII letter case aside.
inline bool SameText(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  // Names are mostly written as they are looked up: a plain compare settles those.
  if (A == B) return true;
  for (std::size_t I = 0; I < A.size(); ++I)
    if (LowerCaseChar(A[I]) != LowerCaseChar(B[I])) return false;
  return true;
}

// Whether `S` starts with `APrefix`, ASCII letter case aside.
inline bool StartsText(std::string_view S, std::string_view APrefix) {
  return S.size() >= APrefix.size() && SameText(S.substr(0, APrefix.size()), APrefix);
}

// `S` without the white space and control characters (bytes up to and including the space) at
// both ends, as a view into `S`.
inline std::string_view TrimView(std::string_view S) {
  while (!S.empty() && static_cast<unsigned char>(S.front()) <= ' ') S.remove_prefix(1);
  while (!S.empty() && static_cast<unsigned char>(S.back()) <= ' ') S.remove_suffix(1);
  return S;
}

// Returns `S` without the white space and control characters (bytes up to and including the
// space) at both ends.
RTL_API std::string Trim(std::string_view S);

// Returns the text of the operating system's error `AErrno`, for messages.
RTL_API std::string SysErrorMessage(int AErrno);

}  // namespace rtl
