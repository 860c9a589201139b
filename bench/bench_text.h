// Texts and target descriptions of the benchmarks, shared by every worker (the Windows one
// under Wine too): nothing here depends on the platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// http://127.0.0.1:<port>/activation, and a target description naming it.
std::string endpointFor(uint16_t port);
std::string targetDescriptionFor(uint16_t port);

// A text of n printable bytes that does not repeat within a line.
std::string makeText(size_t n, char seed = 'a');

// The request text of an exchange of the given size, and the local service's answer to it.
std::string requestTextFor(size_t size);
std::string responseTextFor(const std::string &request);

// s with its ASCII letters in lower case.
std::string lower(std::string s);

// The whole file at path into out; false when it cannot be read.
bool readWholeFile(const std::string &path, std::string &out);

// A request the runtime's own client wrote (head and body), as the raw clients send it again:
// its body, and its Content-Type and SOAPAction lines (without their CRLF). False when the
// bytes have no end of head.
struct CapturedPost {
    std::string body;
    std::vector<std::string> headers;
};
bool parseCapturedPost(const std::string &wire, CapturedPost &out);

// The connection handle a captured zelRequest or zelDisconnect names in its body, and that
// body with handle in its place (false when the body names none).
extern const char kCaptureHandle[];
bool putHandle(std::string &body, const std::string &handle);
// The handle in a zelConnect answer: the one number after "Handle>"; empty when none.
std::string handleIn(const std::string &answer);
