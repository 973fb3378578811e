// Text from the agent or from a pairing payload (file names, diff lines,
// names, error texts) shown on a terminal: a control character in it would
// be obeyed by the terminal (set its title, write the clipboard, clear the
// screen), so it is shown escaped instead. Output that is the user's data
// (cat, get, history, attach, exec) is never passed through here.
#pragma once

#include <string>
#include <string_view>

namespace client {

// s with every control character (C0, DEL, the C1 range U+0080-U+009F) and
// every byte that is not part of valid UTF-8 written as an escape: \n, \r,
// \t, \a, \b, \f, \v by name, any other as three octal digits (\033). Other
// characters, multi-byte ones included, stay as they are. With keepTabs,
// a tab stays a tab (lines of a file, where it is layout).
std::string Printable(std::string_view s, bool keepTabs = false);

// True when Printable would leave s as it is, tabs included: valid UTF-8
// without control characters.
bool IsPrintable(std::string_view s);

}  // namespace client
