// An HTTP server on 127.0.0.1 inside the fuzzing process, for the fuzz targets
// that send requests.
//
// One server lives for the whole process. Each fuzz input installs a script:
// the answer to each request, in the order requests arrive (over any
// connection). An answer is written byte for byte; the connection is then
// kept, closed, or (for a "drop" answer) closed without writing anything.
// It is kept only when the answer frames its own end (a length or chunks), so
// an answer that promises more bytes than it carries ends at once instead of
// waiting for the client's time-out; as a last resort, a connection on which
// nothing arrives for kIdleMs after an answer is closed. A request beyond the
// script gets its connection closed. A request head that expects
// "100 Continue" gets it. Installing a script closes every
// connection of the previous input. The server's thread ends with the process
// (it is in-process, so it cannot outlive a fuzzing run).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelfuzz {

struct Answer {
    std::string bytes;
    bool closeAfter = false; // close the connection once written
    bool drop = false;       // read the request, then close without answering
};

class FuzzServer {
public:
    static constexpr int kIdleMs = 15;

    // The process's server, started at the first call.
    static FuzzServer &instance();

    std::uint16_t port() const { return port_; }
    std::string url(const std::string &path) const;

    // Closes every connection, forgets the recorded requests and serves
    // `script` from the next request on.
    void reset(std::vector<Answer> script);
    // Exact bytes of every complete request received since the last reset.
    std::vector<std::string> requests() const;

private:
    FuzzServer();
    ~FuzzServer() = delete; // lives until the process ends
    struct Connection;
    void run();

    int listenFd_ = -1;
    int wakeRead_ = -1, wakeWrite_ = -1;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    std::vector<Answer> script_;
    std::size_t next_ = 0;
    std::uint64_t generation_ = 0; // counts resets: connections of older ones are closed
    std::uint64_t served_ = 0;     // the generation the server thread has caught up with
    std::condition_variable caughtUp_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Separates the answers in a fuzz input.
constexpr std::string_view kSeparator = "\n#next#\n";

// An answer from a piece of fuzz input. Its first byte says how it is framed:
//   bits 0-1  0 or 3: the bytes as they are; 1: head, empty line and body,
//             with a Content-Length added to the head; 2: the same with the
//             body in chunked coding, in chunks of ((bits 4-6) * 7 + 1) bytes
//   bit 2     close the connection after the answer
//   bit 3     read the request and close without answering
//   bit 7     add "Location: /moved" to a framed head
// The rest is the answer's bytes. Location fields of the fuzzer's own are
// defused, so that no redirect leads anywhere but back to this server. An
// empty piece is a "drop" answer.
Answer frameAnswer(std::string_view piece);

// The end of the first complete HTTP request in `buffer` (head, then a body of
// Content-Length bytes or in chunked coding), or 0 while it is incomplete.
// A head that cannot be framed counts as complete without a body.
std::size_t requestLength(const std::string &buffer);

} // namespace zelfuzz
