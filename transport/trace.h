// The trace of a context's exchanges for support: a text file named by ZELCOMMS_TRACE, read when
// the context opens (the transport's registration); off when it is unset or empty. One writer per
// transport state formats every fact (time stamp, process, context number, text), hides every
// credential through the library's redaction (comms/redaction.h) with the forms of the context's
// own proxy password, and appends each record with one write. The plug-in reports what it sees,
// the client what the wire carried (TraceSink). Bodies go in only with ZELCOMMS_TRACE_BODY=1.
//
// The file is opened for appending, created with mode 0600 (read and write for its owner only);
// a symbolic link or anything but a regular file at the path is refused. When the file cannot be
// opened or a write fails, nothing more is written and the next failing operation's fault detail
// says so, once; the exchange itself goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transport/trace_sink.h"

namespace zel::transport {

// A trace file opened by the writer's rules; also used by `zelcomms send --trace` to tell the
// user at once that the file cannot be written.
class TraceFile {
public:
    TraceFile() = default;
    ~TraceFile();
    TraceFile(const TraceFile &) = delete;
    TraceFile &operator=(const TraceFile &) = delete;

    // False with error() set when the file cannot be opened for appending.
    bool open(const std::string &path);
    // Appends the bytes in one write; false with error() set when not all of them went.
    bool append(std::string_view bytes);
    bool isOpen() const;
    const std::string &error() const { return error_; }

private:
#ifdef _WIN32
    void *handle_ = nullptr;
#else
    int fd_ = -1;
#endif
    std::string error_;
};

// Names the trace file in this process's environment (ZELCOMMS_TRACE), for the contexts it opens
// later: the environment block on Windows, which the library reads there. False when it cannot
// be set.
bool setTraceEnvironment(const std::string &path);

// The most body bytes a record shows (the size is always given).
constexpr std::size_t kTraceBodyLimit = 64 * 1024;

class TraceWriter final : public TraceSink {
public:
    // The writer that ZELCOMMS_TRACE names (bodies when ZELCOMMS_TRACE_BODY is "1"), or null when
    // the variable is unset or empty.
    static std::unique_ptr<TraceWriter> fromEnvironment();
    TraceWriter(const std::string &path, bool bodies);

    // The context's proxy credentials: the password is hidden in every form, the user name is
    // not shown either.
    void addSecret(const char *user, const char *password);

    // --- What the plug-in sees --------------------------------------------------------------
    void sessionOpened(bool explicitProxy, std::string_view proxy, bool hasUser, bool hasPassword,
                       int connectTimeout);
    // A service operation's request: its verb and URL.
    void operationBegins(const char *verb, const char *url);
    // A header the runtime posts; kept and written with the request unless the client reports
    // the head that went out.
    void postedHeader(const char *name, const char *value);
    // The whole body goes to the client (again, after a resolved problem: resend true).
    void requestGoes(const char *body, std::uint64_t length, bool resend);
    void sendFailed(std::uint32_t code, const std::string &facts);
    void answerStatus(std::uint32_t status, const char *source);
    void answerBytes(const char *bytes, std::size_t n);
    // The answer's body has been read to its end, or the request is closed: its size is written
    // once.
    void answerEnds();
    // The operation failed (written once per operation).
    void failure(int runtimeError, const char *text, const char *detail);

    // The note for a fault detail when the trace could not be written; empty when it could, and
    // after the first call that returned it.
    std::string takeUnwritableNote();

    // --- TraceSink: what the client reports ---------------------------------------------------
    void proxyUsed(std::string_view proxy, std::string_view source) override;
    void connectedTo(std::string_view address, bool reused) override;
    void tlsSession(const TlsFacts &facts) override;
    void requestHead(std::string_view head) override;
    void answerHead(std::string_view lines) override;
    void clientNote(std::string_view text) override;

private:
    // Runs f; without memory the trace stops (and says so, as for a failed write).
    template <class F> void guarded(F &&f) noexcept {
        try {
            f();
        } catch (...) {
            broken_ = true;
            if (brokenReason_.empty())
                brokenReason_ = "out of memory";
        }
    }
    // Writes the text (one or more lines) as one record, each line with the prefix and marker.
    void record(std::string_view marker, std::string_view text);
    void flushPostedHeaders();

    TraceFile file_;
    std::string path_;
    bool bodies_ = false;
    bool broken_ = false;
    bool noteGiven_ = false;
    std::string brokenReason_;
    unsigned long context_ = 0;
    unsigned long operation_ = 0;
    bool explicitProxy_ = false;
    std::string proxy_; // the target's proxy, "host:port"
    std::vector<std::string> secretForms_;
    // The current request: headers posted by the runtime, and whether the client showed its own.
    std::string postedHead_;
    bool clientHeadSeen_ = false;
    bool failureWritten_ = false; // the operation's failure, once
    // The current answer's body: bytes so far and the first of them (with bodies on).
    bool answerOpen_ = false;
    std::uint64_t answerLength_ = 0;
    std::string answerStart_;
};

} // namespace zel::transport
