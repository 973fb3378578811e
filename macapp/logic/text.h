#pragma once

#include <string>
#include <string_view>

namespace macapp {

// Quotes `value` for the shell: enclosed in single quotes, each single quote
// inside written as '\'' . Everything else passes through untouched.
std::string shellQuote(std::string_view value);

// NAME='value' without a line end.
std::string envLine(std::string_view name, std::string_view value);

// Escapes & " ' < > for an XML text node or attribute value. The ampersand
// goes first, so an entity already in the input is escaped again.
std::string xmlEscape(std::string_view text);

// Whether `bytes` is well-formed UTF-8 (no overlongs, surrogates or values
// past U+10FFFF).
bool isValidUTF8(std::string_view bytes);

// `text` without white space and line ends at either end.
std::string trimWhitespace(std::string_view text);

}  // namespace macapp
