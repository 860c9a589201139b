// Listening sockets on loopback for peers that the loopback server cannot play. POSIX only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zeltest {

// A listening socket on 127.0.0.1 at a port the system picks (port), with the given backlog,
// closed on exec; throws std::runtime_error when none can be had.
int listenOnLoopback(int backlog, std::uint16_t &port);

// A listening socket whose accept queue is full, so that the system drops every further
// connection attempt (its SYN) and a connect can only time out.
class FullListenQueue {
public:
    FullListenQueue(); // throws std::runtime_error when no socket can be had
    ~FullListenQueue();
    FullListenQueue(const FullListenQueue &) = delete;
    FullListenQueue &operator=(const FullListenQueue &) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string &path = "/activation") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

} // namespace zeltest
