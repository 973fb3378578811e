#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace macapp {

// Identity of the app's own failures; the text a user sees is carried by Error.
enum class Errc { MissingBundledAgent = 1, ProcessFailed, ProvisionFailed };

const std::error_category& category() noexcept;
inline std::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), category()};
}

// An error that can reach the user: either one of the app's own three cases
// (code in macapp::Errc) or a platform error (file, network, launch, JSON)
// carrying the platform's own code and description.
class Error {
 public:
  Error(std::error_code code, std::string description)
      : code_(code), description_(std::move(description)) {}

  const std::error_code& code() const noexcept { return code_; }
  // The text shown for the error (the alert's informative text).
  const std::string& errorDescription() const noexcept { return description_; }

 private:
  std::error_code code_;
  std::string description_;
};

// The app's own error cases, each carrying one string.
struct NolvantaError {
  // `path` is where the agent executable was expected.
  static Error missingBundledAgent(const std::string& path);
  static Error processFailed(std::string message);
  static Error provisionFailed(std::string message);
};

template <class T>
using Result = std::expected<T, Error>;

// A platform error for a system call that failed with `err` on `path`.
Error fileError(int err, const std::string& what, const std::string& path);

}  // namespace macapp

template <>
struct std::is_error_code_enum<macapp::Errc> : std::true_type {};
