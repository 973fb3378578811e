// Error values of the auth package, with their fixed texts.
#pragma once

#include <system_error>

namespace auth {

enum class Errc {
  EmptySecret = 1,    // "jwt secret must not be empty"
  EmptyDeviceID,      // "device id must not be empty"
  InvalidPIN,         // "invalid pin"
  InvalidToken,       // "invalid or expired token"
  WrongDevice,        // "token not valid for this device"
  BadLockoutFile,     // "malformed lockout state"
  BadRevocationFile,  // "malformed token revocations"
};
const std::error_category& category() noexcept;
inline std::error_code make_error_code(Errc e) noexcept { return {int(e), category()}; }

}  // namespace auth

template <>
struct std::is_error_code_enum<auth::Errc> : std::true_type {};
