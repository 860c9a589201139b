// The one rule for hiding passwords in a text that is shown or logged: a target description's
// Passwd elements and the password of a URL's user part ("http://user:secret@proxy:3128").
#pragma once

#include <string>

namespace zel::comms {

// The text with the content of every Passwd element left out (start and end tags stay) and the
// password of every "scheme://user:password@" replaced by "***". The user part ends at ':', '@',
// '/', a quote, a line end or markup, so that one holding blanks, control bytes, '?' or '#' still
// has its password hidden. The password runs to its last '@' before the end of the line (or
// markup), or before the first quote after its first '@', so that one holding '@', '#', blanks
// or a quote is hidden whole. A second pass changes nothing; the time taken is linear in the
// text's size (it also runs over texts a server sent).
std::string redactPasswords(const std::string &text);

// The text with every appearance of a proxy password replaced by "***": as typed, %-encoded as
// in a URL (hexadecimal digits in either case), and inside the Basic credential of the user name
// and password (base64 of "user:password", with or without its padding). A peer that echoes
// the credentials it received (in a SOAP fault, say) shows them in one of these forms. An empty
// password hides nothing.
std::string redactCredentials(const std::string &text, const std::string &user,
                              const std::string &password);

} // namespace zel::comms
