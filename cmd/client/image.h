// Reading the text of a QR code from a PNG or JPEG image.
#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace client {

// The text of the first QR code found. Errc::BadImage when the file is not a
// readable PNG or JPEG, Errc::NoQRCode when no code is found in it.
std::expected<std::string, std::error_code> DecodeQRImage(const std::string& path);

}  // namespace client
