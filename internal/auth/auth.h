// The authenticator: PIN checks against a bcrypt hash, and HS256 session
// tokens bound to this agent's device id, with revocation that can be kept
// in a state file across restarts.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
// How long an issued token lives, and so the longest a revocation is kept.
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
// Keeps revocations in this state file (mode 0600 in a 0700 directory,
// replaced in one step on every change), so that a restart does not bring a
// revoked token back. Without it they live in memory only.
Option WithRevocationFile(std::string path);

class Auth {
 public:
  // Why pin is refused: none only when the trimmed PIN is non-empty and the
  // bcrypt hash ($2a$, $2b$ or $2y$) accepts it; every refusal is
  // Errc::InvalidPIN.
  std::error_code PINError(std::string_view pin, std::string_view hash) const;

  // A token for the trimmed device id, valid for kTokenLifetime from now.
  // Every token carries a random id ("jti"), so no two are alike, even when
  // issued in the same second.
  std::expected<std::string, std::error_code> IssueToken(std::string_view deviceID) const;

  // Errc::InvalidToken or Errc::WrongDevice on failure.
  std::expected<TokenInfo, std::error_code> ValidateToken(std::string_view token);

  // Refuses the trimmed token from now on until it expires. A revocation
  // names the token's id, or for a token issued without one a hash of its
  // signature, never the token's text; only the token it names is refused.
  // Text that is not a token signed here, or one already expired, has
  // nothing to revoke. The error is that of storing the revocation file:
  // the revocation holds in memory all the same, until the agent ends.
  std::error_code RevokeToken(std::string_view token);
  bool IsRevoked(std::string_view token);

  // Reads the revocation file, dropping what has expired. A missing file is
  // no error; on any error the revocations are left as they were.
  std::error_code LoadRevocations();

  const std::string& DeviceID() const { return deviceID; }

 private:
  friend std::expected<std::unique_ptr<Auth>, std::error_code> New(std::string_view, std::string_view,
                                                                   const std::vector<Option>&);
  friend Option WithClock(std::function<jsoncodec::Time()>);
  friend Option WithRevocationFile(std::string);
  Auth() = default;

  bool isRevokedID(const std::string& id);
  std::error_code saveRevocations();

  std::string secret;
  std::string deviceID;
  std::function<jsoncodec::Time()> now;
  std::shared_mutex revokedMu;  // guards revoked
  // Revocation id ("jti:" + token id, or "sig:" + hash of the signature) to
  // the time the revoked token expires.
  std::map<std::string, jsoncodec::Time, std::less<>> revoked;
  std::string revocationPath;  // empty: revocations in memory only
  // Serialises writes of the revocation file, so that it holds one whole
  // snapshot.
  std::mutex revocationFileMu;
};

}  // namespace auth
