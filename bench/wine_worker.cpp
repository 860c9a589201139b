// zel-bench-worker.exe: the throughput benchmark's worker for the Windows DLL, run under Wine
// by zel-bench-throughput. The library is used through zelcomms.dll and its public header; the
// worker speaks the benchmark's worker protocol on standard input and output:
//   --port P --size N          the fixed-bytes server, and the size of the request text
//   "ready <peak KiB> <KiB>"   after one warm-up exchange
//   "run N"  -> "<wall s> <cpu s>"   N exchanges
//   "end"    -> "<peak KiB> <KiB> ok|wrong"
#include <windows.h>

#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "api/zelcomms.h"
#include "bench_text.h"

namespace {

[[noreturn]] void fail(const std::string &message) {
    std::fprintf(stderr, "zel-bench-worker: %s\n", message.c_str());
    std::exit(1);
}

void reply(const std::string &line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

double cpuSeconds() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto seconds = [](const FILETIME &t) {
        ULARGE_INTEGER v;
        v.LowPart = t.dwLowDateTime;
        v.HighPart = t.dwHighDateTime;
        return static_cast<double>(v.QuadPart) * 1e-7;
    };
    return seconds(kernel) + seconds(user);
}

std::string memoryKb() {
    PROCESS_MEMORY_COUNTERS m{};
    m.cb = sizeof(m);
    GetProcessMemoryInfo(GetCurrentProcess(), &m, sizeof(m));
    return std::to_string(m.PeakWorkingSetSize / 1024) + " " +
           std::to_string(m.WorkingSetSize / 1024);
}

} // namespace

int main(int argc, char **argv) {
    long port = 0, size = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0)
            port = std::atol(argv[i + 1]);
        else if (std::strcmp(argv[i], "--size") == 0)
            size = std::atol(argv[i + 1]);
    }
    if (port <= 0 || size < 0)
        fail("usage: zel-bench-worker --port P --size N");
    const std::string request = requestTextFor(static_cast<size_t>(size));
    const std::string expected = responseTextFor(request);
    const std::string target = targetDescriptionFor(static_cast<uint16_t>(port));
    zelCommsContext *ctx = nullptr;
    if (zelCommsOpenContext(target.c_str(), &ctx, nullptr, nullptr) != ZEL_COMMS_OPENED)
        fail("zelCommsOpenContext failed");
    const char *slot = nullptr;
    auto exchange = [&] {
        const int32_t rc =
            zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, request.c_str(), &slot, 0);
        if (rc != ZEL_COMMS_RESPONSE_RECEIVED)
            fail("zelCommsSendRequest returned " + std::to_string(rc) + ": " +
                 (slot ? slot : "(no text)"));
    };
    exchange();
    if (slot == nullptr || expected != slot)
        fail("wrong response to the warm-up exchange");
    reply("ready " + memoryKb());
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.compare(0, 4, "run ") == 0) {
            const long n = std::atol(line.c_str() + 4);
            const auto w0 = std::chrono::steady_clock::now();
            const double c0 = cpuSeconds();
            for (long i = 0; i < n; ++i)
                exchange();
            const double wall =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
            char buf[128];
            std::snprintf(buf, sizeof buf, "%.9f %.9f", wall, cpuSeconds() - c0);
            reply(buf);
        } else if (line == "end") {
            const bool ok = slot != nullptr && expected == slot;
            const std::string memory = memoryKb();
            zelCommsCloseContext(ctx);
            reply(memory + (ok ? " ok" : " wrong"));
            return 0;
        } else {
            fail("unknown command \"" + line + "\"");
        }
    }
    return 0;
}
