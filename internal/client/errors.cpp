#include "client/errors.h"

#include <string>

namespace client {

namespace {
class categoryImpl : public std::error_category {
 public:
  const char* name() const noexcept override { return "quillstar"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::NotPaired:
        return "no agent is paired";
      case Errc::UnknownAgent:
        return "no paired agent has that name";
      case Errc::AmbiguousAgent:
        return "several agents are paired and none is the default";
      case Errc::BadPayload:
        return "invalid pairing payload";
      case Errc::PayloadExpired:
        return "pairing payload expired";
      case Errc::NoQRCode:
        return "no QR code found in the image";
      case Errc::BadImage:
        return "not a readable PNG or JPEG image";
      case Errc::StoreFailed:
        return "the pairing store cannot be read or written";
      case Errc::BadURL:
        return "not a ws://HOST:PORT/PATH address";
      case Errc::Unreachable:
        return "the agent cannot be reached";
      case Errc::NotPairedAgent:
        return "not the paired agent";
      case Errc::ReplayedFrame:
        return "a copied frame on the connection to the agent";
      case Errc::ConnectionLost:
        return "the connection to the agent was lost";
      case Errc::Timeout:
        return "the agent did not answer in time";
      case Errc::LoginRequired:
        return "login required";
      case Errc::TokenRefused:
        return "the session token was refused";
      case Errc::WrongPIN:
        return "wrong PIN";
      case Errc::LockedOut:
        return "locked out";
      case Errc::WrongDevice:
        return "wrong device";
      case Errc::AuthFailed:
        return "the agent could not issue a session token";
      case Errc::EmptyPIN:
        return "no PIN given";
      case Errc::Remote:
        return "the agent refused the request";
      case Errc::Protocol:
        return "unexpected reply from the agent";
      case Errc::MessageTooLarge:
        return "the agent sent a message over the size limit";
      case Errc::NoAgentAtPath:
        return "no agent at that path";
      case Errc::PayloadFarExpiry:
        return "pairing payload expires too far ahead";
      case Errc::WrongPINLockedOut:
        return "wrong PIN; logins are now locked";
      case Errc::ChannelBroken:
        return "a record on the connection to the agent did not open";
      case Errc::ChannelRefused:
        return "the agent no longer offers the secure channel";
      case Errc::BadAgentName:
        return "invalid agent name";
    }
    return "unknown error";
  }
};
}  // namespace

const std::error_category& category() noexcept {
  static const categoryImpl c;
  return c;
}

}  // namespace client
