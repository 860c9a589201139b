#include "transport/trace.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "comms/redaction.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zel::transport {

namespace {

std::atomic<unsigned long> gContexts{0};

#ifdef _WIN32
std::wstring wide(const std::string &text) {
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

std::string utf8(const wchar_t *text, std::size_t length) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0], n, nullptr,
                            nullptr);
    return out;
}

std::string systemText(DWORD code) {
    char buffer[256] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, buffer, sizeof(buffer), nullptr);
    std::string text(buffer, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
        text.pop_back();
    return (text.empty() ? std::string("system error") : text) + " (" + std::to_string(code) + ")";
}

// The variable from the process's environment block (which the program and the library share,
// unlike their C runtimes' copies), as UTF-8; false when unset.
bool environment(const wchar_t *name, std::string &value) {
    wchar_t small[512];
    DWORD n = GetEnvironmentVariableW(name, small, 512);
    if (n == 0)
        return false;
    if (n < 512) {
        value = utf8(small, n);
        return true;
    }
    std::wstring big(n, L'\0');
    n = GetEnvironmentVariableW(name, &big[0], n);
    if (n == 0 || n >= big.size())
        return false;
    value = utf8(big.data(), n);
    return true;
}
#else
bool environment(const char *name, std::string &value) {
    const char *text = std::getenv(name);
    if (text == nullptr)
        return false;
    value = text;
    return true;
}
#endif

unsigned long processId() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

// "2027-01-04T23:10:00.123Z"
std::string timeStamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[80];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return text;
}

// A line's bytes as the trace shows them: control characters (a peer's bytes) as '.'.
void appendShown(std::string &out, std::string_view line) {
    for (const char c : line)
        out += static_cast<unsigned char>(c) < 0x20 && c != '\t' ? '.' : c;
}

} // namespace

// --- TraceFile ---------------------------------------------------------------------------------

TraceFile::~TraceFile() {
#ifdef _WIN32
    if (handle_ != nullptr)
        CloseHandle(handle_);
#else
    if (fd_ >= 0)
        ::close(fd_);
#endif
}

bool TraceFile::isOpen() const {
#ifdef _WIN32
    return handle_ != nullptr;
#else
    return fd_ >= 0;
#endif
}

#ifdef _WIN32
namespace {

// An access list that lets the process's user alone read and write ("D:P(A;;FRFW;;;S-1-5-...)"),
// or an empty text when the user's SID cannot be read.
std::wstring userOnlyAccess() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    std::wstring out;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size != 0 ? size : 1);
    wchar_t *sid = nullptr;
    if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, &sid)) {
        out = std::wstring(L"D:P(A;;FRFW;;;") + sid + L")";
        LocalFree(sid);
    }
    CloseHandle(token);
    return out;
}

} // namespace

bool TraceFile::open(const std::string &path) {
    // A new file gets an access list that grants its user alone reading and writing (as mode
    // 0600 does); where the system cannot make one, it inherits the folder's.
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const std::wstring access = userOnlyAccess();
    const bool ownerOnly =
        !access.empty() && ConvertStringSecurityDescriptorToSecurityDescriptorW(
                               access.c_str(), SDDL_REVISION_1, &descriptor, nullptr) != FALSE;
    attributes.lpSecurityDescriptor = ownerOnly ? descriptor : nullptr;
    // A reparse point (a link) at the path is opened as itself and then refused.
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &attributes, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const DWORD openError = GetLastError();
    if (descriptor != nullptr)
        LocalFree(descriptor);
    if (h == INVALID_HANDLE_VALUE) {
        error_ = systemText(openError);
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(h);
        error_ = "not a regular file";
        return false;
    }
    handle_ = h;
    return true;
}

bool TraceFile::append(std::string_view bytes) {
    if (handle_ == nullptr)
        return false;
    DWORD written = 0;
    if (!WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size()) {
        error_ = systemText(GetLastError());
        return false;
    }
    return true;
}
#else
bool TraceFile::open(const std::string &path) {
    // O_NOFOLLOW: a link at the path is refused, never followed; O_NONBLOCK: a FIFO cannot hold
    // the open (and is refused below).
    const int fd = ::open(
        path.c_str(),
        O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) {
        const int e = errno;
        error_ = e == ELOOP ? std::string("a symbolic link, which is not followed")
                            : std::string(std::strerror(e));
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error_ = "not a regular file";
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    fd_ = fd;
    return true;
}

bool TraceFile::append(std::string_view bytes) {
    if (fd_ < 0)
        return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error_ = n < 0 ? std::strerror(errno) : "nothing written";
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}
#endif

bool setTraceEnvironment(const std::string &path) {
#ifdef _WIN32
    return SetEnvironmentVariableW(L"ZELCOMMS_TRACE", wide(path).c_str()) != FALSE;
#else
    return setenv("ZELCOMMS_TRACE", path.c_str(), 1) == 0;
#endif
}

// --- TraceWriter -------------------------------------------------------------------------------

std::unique_ptr<TraceWriter> TraceWriter::fromEnvironment() {
    std::string path, body;
    // The second variable only matters with a trace: it is not read for every context.
#ifdef _WIN32
    if (!environment(L"ZELCOMMS_TRACE", path) || path.empty())
        return nullptr;
    environment(L"ZELCOMMS_TRACE_BODY", body);
#else
    if (!environment("ZELCOMMS_TRACE", path) || path.empty())
        return nullptr;
    environment("ZELCOMMS_TRACE_BODY", body);
#endif
    return std::make_unique<TraceWriter>(path, body == "1");
}

TraceWriter::TraceWriter(const std::string &path, bool bodies)
    : path_(path), bodies_(bodies), context_(++gContexts) {
    if (!file_.open(path)) {
        broken_ = true;
        brokenReason_ = file_.error();
    }
}

void TraceWriter::addSecret(const char *user, const char *password) {
    guarded([&] {
        if (password == nullptr)
            return;
        for (std::string &form : comms::secretForms(user != nullptr ? user : "", password))
            secretForms_.push_back(std::move(form));
    });
}

void TraceWriter::record(std::string_view marker, std::string_view text) {
    if (broken_)
        return;
    const std::string shown = comms::redactCredentials(std::string(text), secretForms_);
    char prefix[64];
    std::snprintf(prefix, sizeof(prefix), " zelcomms[%lu] #%lu ", processId(), context_);
    const std::string stamp = timeStamp();
    std::string out;
    out.reserve(shown.size() + 64);
    std::size_t pos = 0;
    while (pos < shown.size()) {
        std::size_t end = shown.find('\n', pos);
        if (end == std::string::npos)
            end = shown.size();
        std::string_view line(shown.data() + pos, end - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        pos = end + 1;
        if (line.empty())
            continue;
        out += stamp;
        out += prefix;
        out += marker;
        out += ' ';
        appendShown(out, line);
        out += '\n';
    }
    if (out.empty())
        return;
    if (!file_.append(out)) {
        broken_ = true;
        brokenReason_ = file_.error();
    }
}

void TraceWriter::sessionOpened(bool explicitProxy, std::string_view proxy, bool hasUser,
                                bool hasPassword, int connectTimeout) {
    guarded([&] {
        explicitProxy_ = explicitProxy;
        proxy_ = std::string(proxy);
        std::string text = "context opened; request and answer bodies ";
        text += bodies_ ? "shown (ZELCOMMS_TRACE_BODY=1)"
                        : "not shown (ZELCOMMS_TRACE_BODY=1 shows them)";
        text += "\nsession: ";
        if (explicitProxy) {
            text += "proxy " + proxy_ + " from the target's ProxyDetails";
            text += hasUser ? ", with a user name" : ", without a user name";
            text += hasPassword ? " and a password" : " and without a password";
        } else {
            text += "no ProxyDetails: the HTTP client takes the system's proxy settings";
        }
        text += "; connect time-out ";
        text += connectTimeout > 0 ? std::to_string(connectTimeout) + " s"
                : connectTimeout < 0
                    ? std::to_string(-static_cast<long long>(connectTimeout)) + " us"
                    : std::string("the client's default");
        record("*", text);
    });
}

void TraceWriter::operationBegins(const char *verb, const char *url) {
    guarded([&] {
        answerEnds();
        ++operation_;
        postedHead_.clear();
        clientHeadSeen_ = false;
        failureWritten_ = false;
        record("*", "operation " + std::to_string(operation_) + ": " +
                        (verb != nullptr ? verb : "") + " " + (url != nullptr ? url : ""));
        if (explicitProxy_)
            proxyUsed(proxy_, "the target's ProxyDetails");
    });
}

void TraceWriter::postedHeader(const char *name, const char *value) {
    guarded([&] {
        if (name == nullptr || value == nullptr)
            return;
        postedHead_ += name;
        postedHead_ += ": ";
        postedHead_ += value;
        postedHead_ += '\n';
    });
}

void TraceWriter::flushPostedHeaders() {
    if (clientHeadSeen_ || postedHead_.empty())
        return;
    record("*", "headers handed to the HTTP client (it does not show its own):");
    record(">", postedHead_);
    postedHead_.clear();
}

void TraceWriter::requestGoes(const char *body, std::uint64_t length, bool resend) {
    guarded([&] {
        answerEnds();
        std::string text = resend ? "request sent again, body " : "request body ";
        text += std::to_string(length) + " bytes";
        record("*", text);
        if (bodies_ && body != nullptr && length != 0) {
            const std::size_t shown =
                static_cast<std::size_t>(length < kTraceBodyLimit ? length : kTraceBodyLimit);
            if (shown < length)
                record("*", "request body, the first " + std::to_string(shown) + " bytes:");
            record("}", std::string_view(body, shown));
        }
    });
}

void TraceWriter::sendFailed(std::uint32_t code, const std::string &facts) {
    guarded([&] {
        flushPostedHeaders();
        record("*", "send failed: HTTP client error " + std::to_string(code) + facts);
    });
}

void TraceWriter::answerStatus(std::uint32_t status, const char *source) {
    guarded([&] {
        flushPostedHeaders();
        answerOpen_ = true;
        answerLength_ = 0;
        answerStart_.clear();
        record("*", "answer status " + std::to_string(status) + (source != nullptr ? source : ""));
    });
}

void TraceWriter::answerBytes(const char *bytes, std::size_t n) {
    guarded([&] {
        if (!answerOpen_)
            return;
        answerLength_ += n;
        if (bodies_ && answerStart_.size() < kTraceBodyLimit)
            answerStart_.append(bytes, std::min(n, kTraceBodyLimit - answerStart_.size()));
    });
}

void TraceWriter::answerEnds() {
    guarded([&] {
        if (!answerOpen_)
            return;
        answerOpen_ = false;
        record("*", "answer body " + std::to_string(answerLength_) + " bytes");
        if (bodies_ && !answerStart_.empty()) {
            if (answerStart_.size() < answerLength_)
                record("*",
                       "answer body, the first " + std::to_string(answerStart_.size()) + " bytes:");
            record("{", answerStart_);
        }
        answerStart_.clear();
    });
}

void TraceWriter::failure(int runtimeError, const char *text, const char *detail) {
    guarded([&] {
        answerEnds();
        if (failureWritten_)
            return;
        failureWritten_ = true;
        std::string out = "operation failed: runtime error " + std::to_string(runtimeError);
        if (text != nullptr && *text != '\0')
            out += std::string(": ") + text;
        if (detail != nullptr && *detail != '\0')
            out += std::string("; detail: ") + detail;
        record("*", out);
    });
}

std::string TraceWriter::takeUnwritableNote() {
    if (!broken_ || noteGiven_)
        return {};
    noteGiven_ = true;
    return "the trace file " + comms::redactPasswords(path_) +
           " (ZELCOMMS_TRACE) could not be written: " + brokenReason_ +
           "; the exchange went on without it";
}

void TraceWriter::proxyUsed(std::string_view proxy, std::string_view source) {
    guarded([&] {
        std::string text =
            proxy.empty() ? std::string("proxy: none, direct") : "proxy: " + std::string(proxy);
        if (!source.empty())
            text += " (" + std::string(source) + ")";
        record("*", text);
    });
}

void TraceWriter::connectedTo(std::string_view address, bool reused) {
    guarded([&] {
        record("*", (reused ? "connection reused: " : "connected to ") + std::string(address));
    });
}

void TraceWriter::tlsSession(const TlsFacts &facts) {
    guarded([&] {
        std::string text = "TLS";
        if (!facts.version.empty())
            text += " " + facts.version;
        else
            text += " (the client does not show the version)";
        if (!facts.cipher.empty())
            text += " (" + facts.cipher + ")";
        if (!facts.subject.empty())
            text += "\ncertificate subject: " + facts.subject;
        if (!facts.issuer.empty())
            text += "\ncertificate issuer: " + facts.issuer;
        if (!facts.notBefore.empty() || !facts.notAfter.empty())
            text += "\ncertificate valid from " +
                    (facts.notBefore.empty() ? "?" : facts.notBefore) + " to " +
                    (facts.notAfter.empty() ? "?" : facts.notAfter);
        record("*", text);
    });
}

void TraceWriter::requestHead(std::string_view head) {
    guarded([&] {
        clientHeadSeen_ = true;
        postedHead_.clear();
        record(">", head);
    });
}

void TraceWriter::answerHead(std::string_view lines) {
    guarded([&] {
        // The empty line that ends a head says nothing.
        if (lines.find_first_not_of("\r\n") == std::string_view::npos)
            return;
        record("<", lines);
    });
}

void TraceWriter::clientNote(std::string_view text) {
    guarded([&] { record("*", text); });
}

} // namespace zel::transport
