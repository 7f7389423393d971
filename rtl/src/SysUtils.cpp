// The base object, the exception classes (their destructors are the key functions that place
// each class's type information in this library alone) and the small text helpers.
#include "rtl/SysUtils.h"

#include <cstring>
#include <utility>

namespace rtl {

TObject::~TObject() = default;

Exception::Exception(std::string AMessage) : FMessage(std::move(AMessage)) {}
Exception::~Exception() = default;
const char* Exception::what() const noexcept { return FMessage.c_str(); }

EStreamError::~EStreamError() = default;
EFCreateError::~EFCreateError() = default;
EFOpenError::~EFOpenError() = default;
EReadError::~EReadError() = default;
EWriteError::~EWriteError() = default;
EInvalidCast::~EInvalidCast() = default;
EMalformedInput::~EMalformedInput() = default;
ELimitExceeded::~ELimitExceeded() = default;
EResNotFound::~EResNotFound() = default;

std::string Trim(std::string_view S) { return std::string(TrimView(S)); }

namespace {

// The C library offers `strerror_r` either in its XSI form (returns int) or its GNU form
// (returns the text); one of these two overloads matches whichever is declared.
[[maybe_unused]] std::string ErrorText(int AResult, const char* ABuffer, int AErrno) {
  return AResult == 0 ? std::string(ABuffer) : "Unknown error " + std::to_string(AErrno);
}
[[maybe_unused]] std::string ErrorText(const char* AText, const char*, int) { return AText; }

}  // namespace

std::string SysErrorMessage(int AErrno) {
  char Buffer[256] = {};
  return ErrorText(strerror_r(AErrno, Buffer, sizeof Buffer), Buffer, AErrno);
}

}  // namespace rtl
