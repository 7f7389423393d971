// Parameters of structured header values ("type; name=value; ..."), as they stand in an HTTP
// "Content-Type" header or in the "Content-Type" and "Content-Disposition" fields of a MIME part.
// Pure functions over text: no state, safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mime/Export.h"

namespace mime {

// Which syntax a parameter value follows. Both modes read a value either as a token or as a
// quoted string, in which a backslash makes the next character literal; they differ in the
// characters that may stand in a token and so end an unquoted value.
enum class THeaderQuotingType {
  // HTTP header parameters: a token of `tchar`s ("!#$%&'*+-.^_`|~", digits, letters).
  qtHTTP,
  // MIME part header parameters: a token of printable ASCII characters other than space and the
  // `tspecials` ()<>@,;:\"/[]?=
  qtMIME,
};

// Looks up the parameter `AName` in the header value `AValue` and returns its value, unquoted and
// unescaped, or no value when the parameter is absent. The text before the first ";" is the
// type and never a parameter. Names match without regard to ASCII letter case; white space
// around "=" and ";" is allowed; the first parameter of that name wins. An unquoted value ends at
// the first character that its mode does not allow in a token (whatever follows up to the next
// ";" is passed over); an unterminated quoted string runs to the end of `AValue`. Extended
// parameters ("filename*") are names of their own and are not decoded. Throws only
// `std::bad_alloc`.
//
//   FindHeaderParam(R"(form-data; name="photo"; filename="a.jpg")", "filename",
//                   THeaderQuotingType::qtMIME)  ->  "a.jpg"
MIME_API std::optional<std::string> FindHeaderParam(std::string_view AValue, std::string_view AName,
                                                    THeaderQuotingType AQuoting);

// As `FindHeaderParam`, but returns empty text for an absent parameter, so that an absent
// parameter and one sent with an empty value read the same.
MIME_API std::string ExtractHeaderParam(std::string_view AValue, std::string_view AName,
                                        THeaderQuotingType AQuoting);

// The type in front of the parameters of `AValue` ("multipart/form-data", "form-data"): the text
// before the first ";", without surrounding white space, in ASCII lower case.
MIME_API std::string HeaderValueType(std::string_view AValue);

}  // namespace mime
