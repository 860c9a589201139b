/*
 * Builds the strings the benchmarks exchange from port, size and seed alone, so equal arguments
 * give equal text.
 */
#include "bench_text.h"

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
