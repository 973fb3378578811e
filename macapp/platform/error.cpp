#include "error.h"

#include <cstring>

namespace macapp {

namespace {
class categoryImpl : public std::error_category {
 public:
  const char* name() const noexcept override { return "nolvanta"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::MissingBundledAgent:
        return "bundled agent missing";
      case Errc::ProcessFailed:
        return "process failed";
      case Errc::ProvisionFailed:
        return "provisioning failed";
    }
    return "unknown error";
  }
};
}  // namespace

const std::error_category& category() noexcept {
  static const categoryImpl instance;
  return instance;
}

Error NolvantaError::missingBundledAgent(const std::string& path) {
  return Error(Errc::MissingBundledAgent,
               "Bundled agent was not found at " + path + ". Reinstall Nolvanta.app.");
}

Error NolvantaError::processFailed(std::string message) {
  return Error(Errc::ProcessFailed, std::move(message));
}

Error NolvantaError::provisionFailed(std::string message) {
  return Error(Errc::ProvisionFailed, std::move(message));
}

Error fileError(int err, const std::string& what, const std::string& path) {
  std::error_code ec(err, std::system_category());
  return Error(ec, what + " " + path + ": " + ec.message());
}

}  // namespace macapp
