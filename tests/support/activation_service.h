// The local activation service, started as a child process for one test.
//
// The constructor runs ZEL_SERVICE_PATH with "--port 0 --max-seconds 600",
// the extra arguments and "--log <temporary file>", and waits for its
// "listening on" line; it throws std::runtime_error with the reason when the
// service does not come up. The destructor stops it (SIGTERM, then SIGKILL
// after 2 s), fails the running test when it did not stop cleanly, and
// removes the log. The child also gets SIGTERM when the test process dies,
// and stops by itself after 600 s.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zeltest {

class ActivationService {
public:
    explicit ActivationService(std::vector<std::string> extraArgs = {});
    ~ActivationService();
    ActivationService(const ActivationService &) = delete;
    ActivationService &operator=(const ActivationService &) = delete;

    uint16_t port() const { return port_; }
    std::string endpoint() const; // http://127.0.0.1:<port>/activation (the host it listens on)
    // "<Target><URI>endpoint</URI><Timeout>10</Timeout>" + extraXml + "</Target>"
    std::string targetDescription(const std::string &extraXml = "") const;
    // The request log read back, one entry per line. A line is written before
    // the answer is sent, so every operation that was answered is in it.
    std::vector<std::string> logLines() const;
    const std::string &logPath() const { return logPath_; }
    pid_t pid() const { return pid_; }

private:
    void stop(bool check);

    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string host_;
    std::string logPath_;
};

} // namespace zeltest
