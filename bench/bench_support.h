// Helpers shared by the benchmarks: the local activation service as a child
// process, memory and clock readings, and measurement children.
#ifndef ZEL_BENCH_SUPPORT_H
#define ZEL_BENCH_SUPPORT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zelbench {

// Runs zel-activation-service on a free loopback port. The service stops by
// itself after its --max-seconds, when its standard input closes (this
// process died), and on SIGTERM from the destructor.
class ServiceProcess {
public:
    explicit ServiceProcess(std::vector<std::string> extraArgs = {});
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;

    uint16_t port() const { return port_; }
    std::string endpoint() const; // http://127.0.0.1:<port>/activation
    std::string targetDescription() const;

private:
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    uint16_t port_ = 0;
};

std::string endpointFor(uint16_t port);
std::string targetDescriptionFor(uint16_t port);

// A field of /proc/self/status in KiB (VmRSS, VmHWM), -1 if absent.
long statusKb(const char *field);

double monotonicSeconds();
double processCpuSeconds(); // all threads of this process

// Printable text of exactly n bytes that needs no escaping in XML and no
// percent-decoding in a directive value.
std::string makeText(size_t n, char seed = 'a');

// Removes the proxy variables from the environment, so that every client in
// the benchmarks talks to the loopback service directly.
void clearProxyEnvironment();

[[noreturn]] void fail(const std::string &message);

// Runs this program again (a fresh process, so VmHWM is its own) with args,
// and returns the "key value" lines it writes to the descriptor given as
// "--result-fd N" (appended to args). Fails when the child does not exit 0.
std::map<std::string, std::string> runChild(const std::vector<std::string> &args);

// In a child: the result stream named by --result-fd.
class ResultWriter {
public:
    explicit ResultWriter(int fd);
    ~ResultWriter();
    void put(const std::string &key, const std::string &value);
    void put(const std::string &key, double value);
    void put(const std::string &key, long value);

private:
    int fd_;
};

// Parses "--name value" options after argv[first]; flags ("--quick") map to "".
std::map<std::string, std::string> parseOptions(int argc, char **argv, int first = 1);

// Loopback TCP connections (any state, TIME_WAIT included) that have the given
// local or remote port, as "clientport" keys; see the README for why this counts
// connections opened by a run.
std::vector<std::string> tcpConnectionsTo(uint16_t port);
size_t newConnections(const std::vector<std::string> &before,
                      const std::vector<std::string> &after);

} // namespace zelbench

#endif
