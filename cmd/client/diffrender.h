// A parsed file diff (the agent's GIT_DIFF reply) rendered back as a
// unified diff, optionally coloured the way git colours it on a terminal.
// Control characters of the file's lines and names come out escaped.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "jsoncodec/reader.h"

namespace client {

// Errc::Protocol when the reply is not a file diff.
std::expected<std::string, std::error_code> RenderDiff(const jsoncodec::Value& fileDiff, bool color);

}  // namespace client
