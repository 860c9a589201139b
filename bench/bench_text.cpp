#include "bench_text.h"

#include <cctype>
#include <fstream>
#include <sstream>

std::string endpointFor(uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/activation";
}

std::string targetDescriptionFor(uint16_t port) {
    return "<Target><URI>" + endpointFor(port) + "</URI><Timeout>10</Timeout></Target>";
}

std::string makeText(size_t n, char seed) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const size_t k = sizeof(alphabet) - 1;
    std::string s(n, ' ');
    // The default seed 'a' is 97, and 97 % 62 = 35 starts the text at 'J'; the next character is
    // at 42, 'Q'.
    size_t start = static_cast<size_t>(static_cast<unsigned char>(seed)) % k;
    for (size_t i = 0; i < n; ++i)
        s[i] = alphabet[(start + i * 7 + i / 61) % k];
    return s;
}

std::string requestTextFor(size_t size) {
    return makeText(size);
}

std::string responseTextFor(const std::string &request) {
    return "echo:" + request;
}

std::string lower(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool readWholeFile(const std::string &path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

bool parseCapturedPost(const std::string &wire, CapturedPost &out) {
    const size_t end = wire.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    out.body = wire.substr(end + 4);
    out.headers.clear();
    std::istringstream lines(wire.substr(0, end + 2));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string l = lower(line);
        if (l.rfind("content-type:", 0) == 0 || l.rfind("soapaction:", 0) == 0)
            out.headers.push_back(line);
    }
    return true;
}

const char kCaptureHandle[] = "987654321987";

bool putHandle(std::string &body, const std::string &handle) {
    const size_t at = body.find(kCaptureHandle);
    if (at == std::string::npos)
        return false;
    body.replace(at, sizeof kCaptureHandle - 1, handle);
    return true;
}

std::string handleIn(const std::string &answer) {
    const size_t at = answer.find_first_of("0123456789", answer.find("Handle>"));
    const size_t end = at == std::string::npos ? at : answer.find('<', at);
    return end == std::string::npos ? std::string() : answer.substr(at, end - at);
}
