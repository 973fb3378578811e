#include "base/strings.h"
#include "auth/auth.h"

#include <crypt.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "base/fsutil.h"
#include "jsoncodec/reader.h"
#include "jsoncodec/writer.h"

namespace auth {

namespace {

using base::trimSpace;

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "auth"; }
  std::string message(int c) const override {
    switch (Errc(c)) {
      case Errc::EmptySecret: return "jwt secret must not be empty";
      case Errc::EmptyDeviceID: return "device id must not be empty";
      case Errc::InvalidPIN: return "invalid pin";
      case Errc::InvalidToken: return "invalid or expired token";
      case Errc::WrongDevice: return "token not valid for this device";
      case Errc::BadLockoutFile: return "malformed lockout state";
      case Errc::BadRevocationFile:
        return "malformed token revocations";
    }
    return "auth error";
  }
};

std::unexpected<std::error_code> fail(Errc e) { return std::unexpected(make_error_code(e)); }

jsoncodec::Time systemNow() { return jsoncodec::Time(std::chrono::system_clock::now()); }

std::int64_t unixSeconds(jsoncodec::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// Seconds that still fit the clock's nanosecond counter.
jsoncodec::Time fromUnixSeconds(std::int64_t s) {
  constexpr std::int64_t lim = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  s = std::clamp(s, -lim, lim);
  return jsoncodec::Time(std::chrono::seconds(s));
}

std::string base64URL(std::string_view raw) {
  constexpr int v = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                    raw.size(), v);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> unbase64URL(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

using Mac = std::array<unsigned char, crypto_auth_hmacsha256_BYTES>;

// HMAC-SHA-256 with a key of any length.
Mac hmacSHA256(std::string_view key, std::string_view msg) {
  crypto_auth_hmacsha256_state st;
  Mac out;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

// A NumericDate: a JSON number of seconds; fractions are cut to the second
// below, values beyond the counter saturate.
bool readSeconds(const jsoncodec::Value& v, std::int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
  } else if (v.is_uint64()) {
    out = std::numeric_limits<std::int64_t>::max();
  } else if (v.is_double()) {
    double d = std::floor(v.get_double());
    if (d >= 9.2e18) out = std::numeric_limits<std::int64_t>::max();
    else if (d <= -9.2e18) out = std::numeric_limits<std::int64_t>::min();
    else out = static_cast<std::int64_t>(d);
  } else {
    return false;
  }
  return true;
}

// "aud": one string or an array of strings.
bool readAudience(const jsoncodec::Value& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    out = {jsoncodec::StringOf(v.get_string())};
    return true;
  }
  if (!v.is_array()) return false;
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) return false;
    out.push_back(jsoncodec::StringOf(e.get_string()));
  }
  return true;
}

struct jwtClaims {
  std::string DeviceID, Issuer, Subject;
  std::vector<std::string> Audience;
  std::optional<std::int64_t> ExpiresAt, NotBefore, IssuedAt;
  std::string ID;
};

std::optional<jwtClaims> decodeClaims(std::string_view json) {
  jwtClaims c;
  std::optional<jsoncodec::Value> aud, exp, nbf, iat;
  jsoncodec::Fields f;
  f.Add("device_id", c.DeviceID).Add("iss", c.Issuer).Add("sub", c.Subject);
  f.Add("aud", aud).Add("exp", exp).Add("nbf", nbf).Add("iat", iat).Add("jti", c.ID);
  if (!f.DecodeText(json)) return std::nullopt;
  if (aud && !readAudience(*aud, c.Audience)) return std::nullopt;
  for (auto [raw, dst] : {std::pair{&exp, &c.ExpiresAt}, std::pair{&nbf, &c.NotBefore},
                          std::pair{&iat, &c.IssuedAt}}) {
    if (!*raw) continue;
    std::int64_t s = 0;
    if (!readSeconds(**raw, s)) return std::nullopt;
    *dst = s;
  }
  return c;
}

// The header must name HS256; anything else, "none" included, is refused.
bool headerIsHS256(std::string_view json) {
  auto doc = jsoncodec::Parse(json);
  if (!doc || !doc->is_object()) return false;
  const auto* alg = doc->get_object().if_contains("alg");
  return alg && alg->is_string() && alg->get_string() == "HS256";
}

// A token's three segments, decoded: header.payload.signature, each
// unpadded base64url.
struct tokenParts {
  std::string_view signingInput;  // header, dot, payload: what the signature covers
  std::string header, payload, signature;
};

std::optional<tokenParts> splitToken(std::string_view token) {
  const std::size_t dot1 = token.find('.');
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return std::nullopt;
  auto header = unbase64URL(token.substr(0, dot1));
  auto payload = unbase64URL(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto sig = unbase64URL(token.substr(dot2 + 1));
  if (!header || !payload || !sig) return std::nullopt;
  return tokenParts{token.substr(0, dot2), std::move(*header), std::move(*payload),
                    std::move(*sig)};
}

// A token signed under secret with HS256, and its claims; none for any
// other text.
struct signedToken {
  tokenParts parts;
  jwtClaims claims;
};

std::optional<signedToken> verifySignature(std::string_view secret, std::string_view token) {
  auto parts = splitToken(token);
  if (!parts || !headerIsHS256(parts->header)) return std::nullopt;
  const Mac want = hmacSHA256(secret, parts->signingInput);
  if (parts->signature.size() != want.size() ||
      sodium_memcmp(parts->signature.data(), want.data(), want.size()) != 0)
    return std::nullopt;
  // Only a correctly signed claim set is looked at.
  auto c = decodeClaims(parts->payload);
  if (!c) return std::nullopt;
  return signedToken{std::move(*parts), std::move(*c)};
}

// What a revocation names: the token's id, or for a token issued before
// tokens had one, a hash of its signature (which differs for every claim
// set). Either way the file never holds a token that could be used.
std::string revocationID(const jwtClaims& c, std::string_view signature) {
  if (!c.ID.empty()) return "jti:" + c.ID;
  std::array<unsigned char, crypto_hash_sha256_BYTES> h{};
  crypto_hash_sha256(h.data(), reinterpret_cast<const unsigned char*>(signature.data()),
                     signature.size());
  std::string hex(2 * h.size() + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), h.data(), h.size());
  hex.pop_back();
  return "sig:" + hex;
}

}  // namespace

const std::error_category& category() noexcept {
  static const Category cat;
  return cat;
}

std::expected<std::unique_ptr<Auth>, std::error_code> New(std::string_view secret, std::string_view deviceID,
                                                          const std::vector<Option>& options) {
  if (trimSpace(secret).empty()) return fail(Errc::EmptySecret);
  if (trimSpace(deviceID).empty()) return fail(Errc::EmptyDeviceID);
  // Picks the fastest HMAC code for this CPU; the functions used here also
  // work (more slowly) without it, so a failure is not fatal.
  [[maybe_unused]] const int sodiumInit = sodium_init();
  std::unique_ptr<Auth> a(new Auth());
  a->secret = std::string(secret);
  a->deviceID = std::string(trimSpace(deviceID));
  for (const auto& opt : options)
    if (opt) opt(*a);
  if (!a->now) a->now = systemNow;
  return a;
}

Option WithClock(std::function<jsoncodec::Time()> now) {
  return [now = std::move(now)](Auth& a) { a.now = now; };
}

Option WithRevocationFile(std::string path) {
  return [path = std::move(path)](Auth& a) { a.revocationPath = path; };
}

std::error_code Auth::PINError(std::string_view rawPIN, std::string_view hash) const {
  const auto invalid = make_error_code(Errc::InvalidPIN);
  std::string_view pin = trimSpace(rawPIN);
  // A NUL would cut the PIN short inside the C interface.
  if (pin.empty() || pin.find('\0') != std::string_view::npos) return invalid;
  if (hash.find('\0') != std::string_view::npos) return invalid;
  if (!hash.starts_with("$2a$") && !hash.starts_with("$2b$") && !hash.starts_with("$2y$")) return invalid;

  auto data = std::make_unique<crypt_data>();  // large; zeroed by value-initialisation
  const std::string pinZ(pin), hashZ(hash);
  const char* out = crypt_rn(pinZ.c_str(), hashZ.c_str(), data.get(), sizeof(crypt_data));
  bool ok = out != nullptr && out[0] == '$' && std::char_traits<char>::length(out) == hash.size() &&
            sodium_memcmp(out, hash.data(), hash.size()) == 0;
  sodium_memzero(data.get(), sizeof(crypt_data));
  return ok ? std::error_code() : invalid;
}

std::expected<std::string, std::error_code> Auth::IssueToken(std::string_view rawID) const {
  std::string_view id = trimSpace(rawID);
  if (id.empty()) return fail(Errc::WrongDevice);
  const std::int64_t iat = unixSeconds(now());
  const std::int64_t exp = iat + std::chrono::duration_cast<std::chrono::seconds>(kTokenLifetime).count();

  jsoncodec::Writer claims;
  claims.BeginObject().Field("device_id", id).Field("iss", kIssuer).Field("sub", id);
  claims.Key("aud").BeginArray().String(kAudience).EndArray();
  // 128 random bits: unique among every token this agent will ever issue.
  claims.Field("exp", exp).Field("iat", iat).Field("jti", base::randomHex(16)).EndObject();

  std::string token = base64URL(R"({"alg":"HS256","typ":"JWT"})") + "." + base64URL(claims.str());
  Mac sig = hmacSHA256(secret, token);
  token += '.';
  token += base64URL(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
  return token;
}

std::expected<TokenInfo, std::error_code> Auth::ValidateToken(std::string_view raw) {
  std::string_view token = trimSpace(raw);
  auto verified = verifySignature(secret, token);
  if (!verified) return fail(Errc::InvalidToken);
  const jwtClaims* c = &verified->claims;
  if (isRevokedID(revocationID(*c, verified->parts.signature))) return fail(Errc::InvalidToken);
  const std::int64_t nowSec = unixSeconds(now());  // t < exp  <=>  floor(t) < exp for whole exp
  if (c->ExpiresAt && !(nowSec < *c->ExpiresAt)) return fail(Errc::InvalidToken);
  if (c->NotBefore && nowSec < *c->NotBefore) return fail(Errc::InvalidToken);
  if (std::find(c->Audience.begin(), c->Audience.end(), kAudience) == c->Audience.end())
    return fail(Errc::InvalidToken);
  if (c->Issuer != kIssuer) return fail(Errc::InvalidToken);

  if (trimSpace(c->DeviceID).empty()) return fail(Errc::InvalidToken);
  if (c->DeviceID != deviceID || c->Subject != deviceID) return fail(Errc::WrongDevice);
  if (!c->ExpiresAt || !c->IssuedAt) return fail(Errc::InvalidToken);
  return TokenInfo{c->DeviceID, c->Subject, fromUnixSeconds(*c->IssuedAt), fromUnixSeconds(*c->ExpiresAt)};
}

std::error_code Auth::RevokeToken(std::string_view raw) {
  std::string_view token = trimSpace(raw);
  // Only a token signed here can ever log in, so only such a token needs a
  // revocation; its own expiry says how long the revocation matters.
  auto verified = verifySignature(secret, token);
  if (!verified) return {};
  const jwtClaims& c = verified->claims;
  const jsoncodec::Time t = now();
  const jsoncodec::Time until = c.ExpiresAt ? fromUnixSeconds(*c.ExpiresAt) : t + kTokenLifetime;
  if (until <= t) return {};  // expired: refused as such already
  {
    std::unique_lock lock(revokedMu);
    auto [it, added] = revoked.try_emplace(revocationID(c, verified->parts.signature), until);
    if (!added) it->second = std::max(it->second, until);
  }
  return saveRevocations();
}

bool Auth::IsRevoked(std::string_view raw) {
  std::string_view token = trimSpace(raw);
  auto parts = splitToken(token);
  if (!parts) return false;
  auto c = decodeClaims(parts->payload);
  return c && isRevokedID(revocationID(*c, parts->signature));
}

bool Auth::isRevokedID(const std::string& id) {
  const jsoncodec::Time t = now();
  std::unique_lock lock(revokedMu);  // exclusive: an expired entry is deleted here
  auto it = revoked.find(id);
  if (it == revoked.end()) return false;
  if (t >= it->second) {
    revoked.erase(it);
    return false;
  }
  return true;
}

// {"<revocation id>":"<expiry, RFC 3339 UTC>",...}, ids in ascending order.
std::error_code Auth::saveRevocations() {
  if (revocationPath.empty()) return {};
  // The snapshot is taken under the file's lock, so the last save to finish
  // writes the newest state; expired entries are dropped on the way.
  std::scoped_lock fileLock(revocationFileMu);
  const jsoncodec::Time t = now();
  jsoncodec::Writer w;
  w.BeginObject();
  {
    std::unique_lock lock(revokedMu);
    std::erase_if(revoked, [t](const auto& kv) { return t >= kv.second; });
    for (const auto& [id, until] : revoked) w.Field(id, jsoncodec::FormatTimeUTC(until));
  }
  w.EndObject();
  return base::writeStateFile(revocationPath, w.str());
}

std::error_code Auth::LoadRevocations() {
  if (revocationPath.empty()) return {};
  auto text = base::readFile(revocationPath);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return {};
    return text.error();
  }
  auto doc = jsoncodec::Parse(*text);
  if (!doc || !doc->is_object()) return make_error_code(Errc::BadRevocationFile);
  const jsoncodec::Time t = now();
  std::map<std::string, jsoncodec::Time, std::less<>> loaded;
  for (const auto& kv : doc->get_object()) {
    if (!kv.value().is_string()) return make_error_code(Errc::BadRevocationFile);
    auto until = jsoncodec::ParseTime(jsoncodec::StringOf(kv.value().get_string()));
    if (!until || until->isZero) return make_error_code(Errc::BadRevocationFile);
    if (t >= until->time) continue;  // its token has expired
    loaded[std::string(kv.key().data(), kv.key().size())] = until->time;
  }
  std::unique_lock lock(revokedMu);
  // Revocations made before the load are kept; the file adds to them.
  for (auto& [id, until] : loaded) {
    auto [it, added] = revoked.try_emplace(id, until);
    if (!added) it->second = std::max(it->second, until);
  }
  return {};
}

}  // namespace auth
