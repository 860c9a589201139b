// Texts and target descriptions of the benchmarks, shared by every worker (the Windows one
// under Wine too): nothing here depends on the platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// http://127.0.0.1:<port>/activation, and a target description naming it.
std::string endpointFor(uint16_t port);
std::string targetDescriptionFor(uint16_t port);

// A text of n printable bytes that does not repeat within a line.
std::string makeText(size_t n, char seed = 'a');

// The request text of an exchange of the given size, and the local service's answer to it.
std::string requestTextFor(size_t size);
std::string responseTextFor(const std::string &request);
