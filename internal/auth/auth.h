// The authenticator: PIN checks against a bcrypt hash, and HS256 session
// tokens bound to this agent's device id, with in-memory revocation.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "auth/errc.h"
#include "jsoncodec/timefmt.h"

namespace auth {

inline constexpr std::string_view kIssuer = "quillstar-server";
inline constexpr std::string_view kAudience = "quillstar-mac";
// How long an issued token lives, and how long its revocation is kept.
inline constexpr std::chrono::hours kTokenLifetime{7 * 24};

// What a valid token says.
struct TokenInfo {
  std::string DeviceID;
  std::string Subject;
  jsoncodec::Time IssuedAt{};
  jsoncodec::Time ExpiresAt{};
};

class Auth;
using Option = std::function<void(Auth&)>;

// Builds the authenticator. The secret is used exactly as given (it only has
// to be non-blank); the device id is trimmed.
std::expected<std::unique_ptr<Auth>, std::error_code> New(std::string_view secret,
                                                          std::string_view deviceID,
                                                          const std::vector<Option>& options = {});
// Replaces the system clock.
Option WithClock(std::function<jsoncodec::Time()> now);

class Auth {
 public:
  // Why pin is refused: none only when the trimmed PIN is non-empty and the
  // bcrypt hash ($2a$, $2b$ or $2y$) accepts it; every refusal is
  // Errc::InvalidPIN.
  std::error_code PINError(std::string_view pin, std::string_view hash) const;

  // A token for the trimmed device id, valid for kTokenLifetime from now.
  std::expected<std::string, std::error_code> IssueToken(std::string_view deviceID) const;

  // Errc::InvalidToken or Errc::WrongDevice on failure.
  std::expected<TokenInfo, std::error_code> ValidateToken(std::string_view token);

  // Refuses the trimmed token from now on, until the agent restarts.
  void RevokeToken(std::string_view token);
  bool IsRevoked(std::string_view token);

  const std::string& DeviceID() const { return deviceID; }

 private:
  friend std::expected<std::unique_ptr<Auth>, std::error_code> New(std::string_view, std::string_view,
                                                                   const std::vector<Option>&);
  friend Option WithClock(std::function<jsoncodec::Time()>);
  Auth() = default;

  std::string secret;
  std::string deviceID;
  std::function<jsoncodec::Time()> now;
  std::shared_mutex revokedMu;  // guards revoked
  std::map<std::string, jsoncodec::Time, std::less<>> revoked;
};

}  // namespace auth
