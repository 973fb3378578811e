// Text helpers shared by every package.
#pragma once

#include <string_view>

namespace base {

// s without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
inline std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace base
