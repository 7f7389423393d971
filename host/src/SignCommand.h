// `quarnel-host sign`: mints a signed URL with a key of a signing-key file, for scripts and app
// backends that have the host's binary at hand (the scheme is simple enough to mint without
// it). Plain functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace QuarnelHost {

// The command line of `quarnel-host sign`.
struct TSignOptions {
  std::string SigningKeys;  // the signing-key file
  std::string KeyId;
  std::string Method;  // in capitals
  std::int64_t ExpiresIn = 0;
  std::optional<std::uint64_t> MaxBytes;
  std::string Url;
  bool Help = false;
};

// Reads the arguments of `quarnel-host sign`, `AArgv[0]` being "sign". Throws `EUsageError`
// when an option is missing, unknown or out of range, when the method is HEAD (a HEAD is
// checked as the GET it goes with) and when --max-bytes is given for a method but POST.
TSignOptions ParseSignOptions(int AArgc, const char* const AArgv[]);

// The URL `AOptions` asks for, signed to expire `AOptions.ExpiresIn` seconds after `ANow`.
// Throws `rtl::Exception` when the key file cannot be read or parsed, holds no key of that id,
// or the URL cannot be signed.
std::string SignedUrlFor(const TSignOptions& AOptions, std::int64_t ANow);

// The `quarnel-host sign --help` text.
std::string SignUsageText();

}  // namespace QuarnelHost
