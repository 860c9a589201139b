// The one rule for hiding passwords in a text that is shown or logged: a target description's
// Passwd elements and the password of a URL's user part ("http://user:secret@proxy:3128"), and
// for the trace also credentials in headers and a known password in any of its forms.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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

namespace zel::comms {

// Secrets shorter than this are hidden only where they stand in a known place (a Passwd
// element, a URL's password, an Authorization header), not wherever their bytes appear.
constexpr std::size_t kMinSecretLength = 4;

// The forms in which a proxy password can show in a text: the Basic credential of
// "user:password", and for a password of kMinSecretLength or more characters also the password
// as typed, URL-encoded (upper- and lower-case escapes, and '+' for a blank) and its base64 at
// each of the three alignments inside a longer base64 text. Forms shorter than kMinSecretLength
// are left out.
std::vector<std::string> secretForms(const std::string &user, const std::string &password);

// redactPasswords, then the value of every Authorization and Proxy-Authorization header (its
// scheme kept: "Proxy-Authorization: Basic [redacted]"), then every one of the forms, each
// replaced by "***".
std::string redactCredentials(const std::string &text, const std::vector<std::string> &forms);

} // namespace zel::comms
