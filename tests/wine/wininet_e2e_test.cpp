// End to end through the WinInet client under Wine: the library's functions against the
// Linux-side peers that zel-wine-peers starts (the local activation service, stunnel with the
// test CA, squid with Basic credentials, a recording origin) and against the exact-bytes
// loopback server in this process. Without ZEL_WINE_PEERS (the peers' list) the tests that
// need a Linux-side peer are skipped. scripts/wine-suite.sh puts the test CA into the prefix's
// root store for the run.
#include <winsock2.h> // before windows.h

#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/zelcomms.h"
#include "comms/soap_comms.h"
#include "contract_support.h"
#include "loopback_server.h"
#include "transport/client_options.h"
#include "transport/wininet/wininet_client.h"

namespace {

using zeltest::CannedResponse;
using zeltest::httpHeader;
using zeltest::LoopbackServer;

std::map<std::string, std::string> readPeers() {
    std::map<std::string, std::string> peers;
    const char *file = std::getenv("ZEL_WINE_PEERS");
    if (file == nullptr)
        return peers;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos)
            peers[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return peers;
}

const std::map<std::string, std::string> &peers() {
    static const std::map<std::string, std::string> p = readPeers();
    return p;
}

std::string peer(const std::string &key) {
    auto it = peers().find(key);
    return it == peers().end() ? std::string() : it->second;
}

#define NEEDS_PEERS()                                                                              \
    if (peers().empty())                                                                           \
    GTEST_SKIP() << "no Linux-side peers (run through zel-wine-peers)"

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

using zelcontract::Result;
using zelcontract::sendOnce;
using zelcontract::target;

CannedResponse soapAnswer(const std::string &data) {
    return {zelcontract::soapAnswer(data)};
}

CannedResponse connectAnswer() {
    return {zelcontract::connectAnswer()};
}

std::shared_ptr<zel::transport::Client>
clientWith(std::uint32_t receiveMs, zel::transport::ErrorDialogResolver resolver = nullptr) {
    zel::transport::ClientOptions options;
    options.receiveTimeoutMs = receiveMs;
    options.errorDialog = std::move(resolver);
    return zel::transport::makeWinInetClient(options);
}

class WinInetE2e : public ::testing::Test {};

// --- TLS with the test CA -----------------------------------------------------------------

TEST_F(WinInetE2e, AResolvedCertificateProblemIsSentAgain) {
    NEEDS_PEERS();
    int asked = 0;
    auto client = clientWith(0, [&](const zel::transport::ErrorDialogQuery &q) {
        ++asked;
        EXPECT_EQ(12038u, q.error);
        zel::transport::ErrorDialogAnswer a;
        a.resolved = true;
        return a;
    });
    // A server of its own: the platform keeps the accepted connection in a process-wide pool
    // and reuses it later without checking the certificate again.
    const Result r = sendOnce(
        target("https://127.0.0.1:" + peer("tls_wrong_host_accepted_port") + "/activation"), "x",
        client);
    EXPECT_EQ(ZEL_COMMS_RESPONSE_RECEIVED, r.status) << r.text;
    EXPECT_EQ(1, asked);
}

// --- The local activation service -----------------------------------------------------------

std::size_t serviceConnections() {
    std::istringstream log(readFile(peer("counted_service_log")));
    std::size_t n = 0;
    std::string line;
    while (std::getline(log, line))
        if (line.rfind("connection", 0) == 0)
            ++n;
    return n;
}

TEST_F(WinInetE2e, OneConnectionPerContextOverTwoHundredCalls) {
    NEEDS_PEERS();
    const std::size_t before = serviceConnections();
    const std::string t =
        target("http://127.0.0.1:" + peer("counted_service_port") + "/activation");
    zelCommsContext *ctx = nullptr;
    ASSERT_EQ(ZEL_COMMS_OPENED, zelCommsOpenContext(t.c_str(), &ctx, nullptr, nullptr));
    for (int i = 0; i < 200; ++i) {
        const char *slot = nullptr;
        const std::string text = "call-" + std::to_string(i);
        ASSERT_EQ(ZEL_COMMS_RESPONSE_RECEIVED,
                  zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, text.c_str(), &slot, 0))
            << i;
        ASSERT_EQ("echo:" + text, std::string(slot));
    }
    zelCommsCloseContext(ctx);
    EXPECT_EQ(1u, serviceConnections() - before);
}

TEST_F(WinInetE2e, SixteenMebibyteTextsBothWays) {
    NEEDS_PEERS();
    std::string text(16u << 20, 'a');
    for (std::size_t i = 0; i < text.size(); i += 4099)
        text[i] = static_cast<char>('a' + (i / 4099) % 26);
    const Result r =
        sendOnce(target("http://127.0.0.1:" + peer("service_port") + "/activation"), text);
    ASSERT_EQ(ZEL_COMMS_RESPONSE_RECEIVED, r.status) << r.text.substr(0, 200);
    EXPECT_EQ(text.size() + 5, r.text.size());
    EXPECT_TRUE(r.text == "echo:" + text);
}

TEST_F(WinInetE2e, HttpsToTheServiceThroughTheTlsFrontEnd) {
    NEEDS_PEERS();
    const Result r =
        sendOnce(target("https://127.0.0.1:" + peer("service_tls_port") + "/activation"), "secure");
    EXPECT_EQ(ZEL_COMMS_RESPONSE_RECEIVED, r.status) << r.text;
    EXPECT_EQ("echo:secure", r.text);
}

// --- The exact-bytes server in this process ---------------------------------------------------

TEST_F(WinInetE2e, UnansweredAuthenticationIsReadAsTheAnswerAtOnce) {
    // The real dialog has nobody to ask (it returns at once): the 401 is the answer.
    LoopbackServer server;
    CannedResponse denied;
    denied.bytes = zeltest::httpResponse(401, "denied\n", "text/plain",
                                         "WWW-Authenticate: Basic realm=\"zel\"\r\n");
    server.setDefault(denied);
    const auto start = std::chrono::steady_clock::now();
    const Result r = sendOnce(target(server.url("/activation")), "x");
    EXPECT_EQ(0, r.sendResult);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(WinInetE2e, ResolverCredentialsAreSentAgainWithTheBody) {
    LoopbackServer server;
    CannedResponse denied;
    denied.bytes = zeltest::httpResponse(401, "denied\n", "text/plain",
                                         "WWW-Authenticate: Basic realm=\"zel\"\r\n");
    // WinInet sends the stored credentials when the resend is challenged again (three round
    // trips, as for a proxy).
    server.enqueue(denied);
    server.enqueue(denied);
    server.setDefault(connectAnswer());
    auto client = clientWith(0, [](const zel::transport::ErrorDialogQuery &q) {
        zel::transport::ErrorDialogAnswer a;
        a.resolved = q.error == 12014 && q.status == 401;
        a.user = "zeluser";
        a.password = "pw";
        return a;
    });
    auto ctx = std::make_unique<SOAP_comms>(target(server.url("/activation")).c_str(), nullptr,
                                            nullptr, client);
    EXPECT_EQ(ZEL_COMMS_CONNECTED, ctx->connect());
    const std::vector<std::string> requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ("Basic emVsdXNlcjpwdw==", httpHeader(requests.back(), "Authorization"));
    EXPECT_EQ(zeltest::httpBody(requests.front()), zeltest::httpBody(requests.back()));
    zelCommsCloseContext(ctx.release());
}

TEST_F(WinInetE2e, NoResponseIsWrittenToTheDiskCache) {
    LoopbackServer server;
    const std::string marker = "cache-marker-" + std::to_string(GetTickCount64());
    server.setDefault(soapAnswer(marker));
    const Result r = sendOnce(target(server.url("/activation?" + marker)), "x");
    ASSERT_EQ(ZEL_COMMS_RESPONSE_RECEIVED, r.status) << r.text;
    char local[MAX_PATH] = {};
    ASSERT_NE(0u, GetEnvironmentVariableA("LOCALAPPDATA", local, sizeof(local)));
    const std::filesystem::path cache = std::filesystem::path(local) / "Microsoft" / "Windows";
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(cache, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file())
            continue;
        const std::string content = readFile(it->path().string());
        EXPECT_EQ(std::string::npos, content.find(marker)) << it->path().string();
    }
}

// Redirects, unanswered and cut-off answers, trickles, a kept connection the server closed,
// the proxy's credentials and its refusals, and the connect time-out are in the client
// contract (tests/client_contract/).

// --- Other paths ---------------------------------------------------------------------------

TEST_F(WinInetE2e, AnIpv6LiteralEndpointIsReachedAndNamedInTheHostHeader) {
    LoopbackServer server(LoopbackServer::Family::V6);
    server.setDefault(soapAnswer("over-ipv6"));
    const Result r = sendOnce(target(server.url("/activation")), "x");
    EXPECT_EQ(ZEL_COMMS_RESPONSE_RECEIVED, r.status) << r.text;
    EXPECT_EQ("over-ipv6", r.text);
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ("[::1]:" + std::to_string(server.port()),
              httpHeader(server.requests().front(), "Host"));
}

// --- The operation's deadline inside every wait, and the calls it gives up ------------------

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The fault text says the call ended on a time-out: the client's code, or the operation's bound.
bool endedOnTime(const std::string &text) {
    return zelcontract::namesClientError(text, 12002) ||
           text.find("(OperationTimeout)") != std::string::npos;
}

std::string boundedTarget(const std::string &url, int timeout, int operationTimeout) {
    return "<Target><URI>" + url + "</URI><Timeout>" + std::to_string(timeout) +
           "</Timeout><OperationTimeout>" + std::to_string(operationTimeout) +
           "</OperationTimeout></Target>";
}

// A hostile peer on 127.0.0.1 served with plain sockets by one thread, every connection at
// once: Silent reads the request and never answers; SlowReader answers the context's connect,
// then reads the next request at 100 bytes a second (a small receive buffer); Trickle reads
// the request and sends an endless head, a byte every 50 ms, until release() closes every
// connection; BlackHole never accepts, with its backlog full, so that a connect's SYN is
// dropped. Stops, closing everything, in its destructor.
class RawPeer {
public:
    enum class Mode { Silent, SlowReader, Trickle, BlackHole };

    explicit RawPeer(Mode mode) : mode_(mode) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        listen_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (mode == Mode::SlowReader) {
            int small = 4096;
            setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&small),
                       sizeof small);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof a;
        if (bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(listen_, mode == Mode::BlackHole ? 0 : 64) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(a.sin_port);
        u_long on = 1;
        ioctlsocket(listen_, FIONBIO, &on);
        if (mode == Mode::BlackHole)
            return;
        thread_ = std::thread([this] { run(); });
    }
    ~RawPeer() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (SOCKET c : fill_)
            closesocket(c);
        closesocket(listen_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/activation"; }
    std::size_t connections() const { return accepted_; }
    void release() { released_ = true; }

    // BlackHole: fills the backlog; false when a connect past it still completes.
    bool fillBacklog() {
        for (int i = 0; i < 3; ++i)
            fill_.push_back(connectNow());
        Sleep(200);
        SOCKET probe = connectNow();
        fd_set w;
        FD_ZERO(&w);
        FD_SET(probe, &w);
        timeval t{0, 500000};
        const bool completed = select(0, nullptr, &w, nullptr, &t) == 1;
        closesocket(probe);
        return !completed;
    }

private:
    SOCKET connectNow() {
        SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        u_long on = 1;
        ioctlsocket(c, FIONBIO, &on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
        return c;
    }
    void run() {
        std::vector<SOCKET> open;
        const std::string head = "HTTP/1.1 200 OK\r\nX-Trickle: ";
        std::vector<std::size_t> sent;
        for (int tick = 0; !stop_; ++tick) {
            for (SOCKET c; (c = accept(listen_, nullptr, nullptr)) != INVALID_SOCKET;) {
                u_long on = 1;
                ioctlsocket(c, FIONBIO, &on);
                open.push_back(c);
                sent.push_back(0);
                ++accepted_;
            }
            char buffer[65536];
            for (std::size_t i = 0; i < open.size(); ++i) {
                if (mode_ == Mode::SlowReader && firstDone_)
                    recv(open[i], buffer, 1, 0);
                else
                    for (int n; (n = recv(open[i], buffer, sizeof buffer, 0)) > 0;)
                        first_.append(buffer, n);
                if (mode_ == Mode::SlowReader && !firstDone_ && wholeRequest(first_)) {
                    // The context's connect is answered; the request after it is read slowly.
                    const std::string answer = zelcontract::connectAnswer();
                    send(open[i], answer.data(), static_cast<int>(answer.size()), 0);
                    firstDone_ = true;
                }
                if (mode_ == Mode::Trickle && tick % 5 == 0) {
                    const char byte = sent[i] < head.size() ? head[sent[i]] : 'a';
                    if (send(open[i], &byte, 1, 0) == 1)
                        ++sent[i];
                }
            }
            if (released_) {
                for (SOCKET c : open)
                    closesocket(c);
                open.clear();
                sent.clear();
            }
            Sleep(10);
        }
        for (SOCKET c : open)
            closesocket(c);
    }

    // A request's head and its Content-Length of body are all in text.
    static bool wholeRequest(const std::string &text) {
        const std::size_t end = text.find("\r\n\r\n");
        if (end == std::string::npos)
            return false;
        const std::string length = httpHeader(text, "Content-Length");
        return text.size() - end - 4 >= (length.empty() ? 0 : std::stoul(length));
    }

    const Mode mode_;
    std::string first_; // SlowReader: the first request as far as it came
    bool firstDone_ = false;
    SOCKET listen_ = INVALID_SOCKET;
    std::uint16_t port_ = 0;
    std::vector<SOCKET> fill_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> released_{false};
    std::atomic<std::size_t> accepted_{0};
    std::thread thread_;
};

struct DeadlineRow {
    const char *name;
    RawPeer::Mode peer;
    int timeout;          // the target's Timeout (the connect time-out)
    int operationTimeout; // OperationTimeout
    std::size_t requestSize;
    std::int32_t error; // the operation that fails: the connect, or the request after it
    const char *phase;  // how the fault detail names where the call was
};

// The row's name, so that the test's name holds no bytes of the row.
void PrintTo(const DeadlineRow &row, std::ostream *os) {
    *os << row.name;
}

// Each wait of the client ends at the operation's deadline, whatever the platform's own
// time-outs would allow (Wine: no working connect time-out, a time-out per receive, and a slow
// upload sent again by itself), and the detail names the phase it was in.
const DeadlineRow kDeadlineRows[] = {
    {"SilentPeer", RawPeer::Mode::Silent, 10, 3, 1, ZEL_COMMS_ERR_CONNECTION,
     "waiting for the answer"},
    {"ConnectBlackHole", RawPeer::Mode::BlackHole, 20, 2, 1, ZEL_COMMS_ERR_CONNECTION,
     "connecting to"},
    {"SlowUpload8MiB", RawPeer::Mode::SlowReader, 10, 3, 8u << 20, ZEL_COMMS_ERR_REQUEST,
     "sending the request"},
};

class DeadlineE2e : public ::testing::TestWithParam<DeadlineRow> {};

TEST_P(DeadlineE2e, TheCallEndsWithinOneSecondOfTheOperationTimeOut) {
    const DeadlineRow &c = GetParam();
    RawPeer peer(c.peer);
    if (c.peer == RawPeer::Mode::BlackHole && !peer.fillBacklog())
        GTEST_SKIP() << "this system completes connects past a full listen backlog";
    const std::string t = boundedTarget(peer.url(), c.timeout, c.operationTimeout);
    zelCommsContext *ctx = nullptr;
    ASSERT_EQ(ZEL_COMMS_OPENED, zelCommsOpenContext(t.c_str(), &ctx, nullptr, nullptr));
    const char *slot = nullptr;
    const auto start = std::chrono::steady_clock::now();
    const std::int32_t sent = zelCommsSendRequest(
        ctx, ZEL_COMMS_REQUEST_GENERAL, std::string(c.requestSize, 'u').c_str(), &slot, 0);
    const double took = secondsSince(start);
    const std::string text = slot != nullptr ? slot : "";
    const std::int32_t error = zelCommsGetLastError(ctx);
    const char *fault = zelCommsGetFault(ctx);
    const std::string detail = fault != nullptr ? fault : "";
    // Closing a connected context is one more operation (the disconnect), bounded alike.
    zelCommsCloseContext(ctx);
    std::cout << c.name << ": " << took << " s\n";
    EXPECT_EQ(0, sent);
    EXPECT_EQ(c.error, error);
    EXPECT_TRUE(endedOnTime(text)) << text;
    EXPECT_NE(std::string::npos, detail.find(c.phase)) << detail;
    EXPECT_LT(took, c.operationTimeout + 1.0) << text;
}

INSTANTIATE_TEST_SUITE_P(Peers, DeadlineE2e, ::testing::ValuesIn(kDeadlineRows),
                         [](const ::testing::TestParamInfo<DeadlineRow> &i) {
                             return std::string(i.param.name);
                         });

// Threads of this process.
int threadCount() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return -1;
    THREADENTRY32 e{};
    e.dwSize = sizeof e;
    int n = 0;
    for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e))
        if (e.th32OwnerProcessID == GetCurrentProcessId())
            ++n;
    CloseHandle(snap);
    return n;
}

// The Linux descriptors of this process (Wine runs it as one), -1 when not to be seen.
int descriptorCount() {
    WIN32_FIND_DATAA d;
    HANDLE h = FindFirstFileA("Z:\\proc\\self\\fd\\*", &d);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    int n = 0;
    do
        if (d.cFileName[0] != '.')
            ++n;
    while (FindNextFileA(h, &d));
    FindClose(h);
    return n;
}

const char kLimitText[] = "calls given up earlier still run, the most a process keeps";

// A peer that trickles a head for ever holds each call given up on it on its worker (Wine does
// not end a call whose handle was closed): with a small number of them alive the process starts
// no new call, each fails at once naming the limit, and no more threads are left behind. Once
// the peer lets go the workers end, and calls start again.
TEST_F(WinInetE2e, TwoHundredGivenUpCallsLeaveAtMostTheCapOfWorkersAlive) {
    RawPeer trickle(RawPeer::Mode::Trickle);
    LoopbackServer server;
    server.setDefault(soapAnswer("again"));
    const int threadsBefore = threadCount();
    const int descriptorsBefore = descriptorCount();
    int givenUp = 0;
    int refused = 0;
    int mostThreads = 0;
    double slowestRefusal = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
        const auto callStart = std::chrono::steady_clock::now();
        // The receive time-out far above the trickle's pause: only the deadline gives them up.
        const Result r = sendOnce(boundedTarget(trickle.url(), 10, 1), "x", clientWith(5000));
        ASSERT_EQ(0, r.sendResult) << i;
        if (r.fault.find(kLimitText) != std::string::npos) {
            ++refused;
            slowestRefusal = std::max(slowestRefusal, secondsSince(callStart));
        } else {
            ++givenUp;
            EXPECT_TRUE(endedOnTime(r.text)) << r.text;
        }
        mostThreads = std::max(mostThreads, threadCount() - threadsBefore);
    }
    const double took = secondsSince(start);
    const int threads = threadCount() - threadsBefore;
    const int descriptors = descriptorCount() - descriptorsBefore;
    std::cout << "200 calls in " << took << " s: " << givenUp << " given up, " << refused
              << " refused (slowest " << slowestRefusal << " s); alive after them: " << threads
              << " threads (at most " << mostThreads << "), " << descriptors << " descriptors\n";
    EXPECT_GE(givenUp, 8);
    EXPECT_GE(refused, 100);
    EXPECT_EQ(200, givenUp + refused);
    EXPECT_LT(slowestRefusal, 0.5);
    EXPECT_LE(mostThreads, 8 + 1);

    trickle.release();
    EXPECT_TRUE(zelcontract::eventually(
        [&] {
            return sendOnce(target(server.url("/activation")), "x").status ==
                   ZEL_COMMS_RESPONSE_RECEIVED;
        },
        10000));
    EXPECT_TRUE(zelcontract::eventually([&] { return threadCount() - threadsBefore <= 1; }, 15000))
        << threadCount() - threadsBefore;
}

// Every InternetCloseHandle of this program, with the thread that made it and its outcome: the
// entry of this program's import table is pointed at a recorder (the client is linked in).
struct CloseRecord {
    DWORD thread;
    BOOL closed;
};
std::mutex gClosesMutex;
std::vector<CloseRecord> gCloses;
BOOL(WINAPI *gRealClose)(void *) = nullptr;

BOOL WINAPI recordingClose(void *handle) {
    const BOOL closed = gRealClose(handle);
    std::lock_guard<std::mutex> lock(gClosesMutex);
    gCloses.push_back(CloseRecord{GetCurrentThreadId(), closed});
    return closed;
}

bool recordCloses() {
    auto *base = reinterpret_cast<BYTE *>(GetModuleHandleA(nullptr));
    auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
    auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    auto *real = reinterpret_cast<BOOL(WINAPI *)(void *)>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleA("wininet.dll"), "InternetCloseHandle")));
    for (auto *d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress);
         dir.VirtualAddress != 0 && d->Name != 0; ++d) {
        if (_stricmp(reinterpret_cast<const char *>(base + d->Name), "wininet.dll") != 0)
            continue;
        for (auto *t = reinterpret_cast<IMAGE_THUNK_DATA *>(base + d->FirstThunk); t->u1.Function;
             ++t) {
            if (reinterpret_cast<void *>(t->u1.Function) != reinterpret_cast<void *>(real))
                continue;
            DWORD old = 0;
            VirtualProtect(&t->u1.Function, sizeof(t->u1.Function), PAGE_READWRITE, &old);
            gRealClose = real;
            t->u1.Function = reinterpret_cast<ULONG_PTR>(&recordingClose);
            VirtualProtect(&t->u1.Function, sizeof(t->u1.Function), old, &old);
            return true;
        }
    }
    return false;
}

// A given-up call's handles are closed by the caller, while they are its own; its worker, when
// the call returns at last, closes none (Wine gives a freed handle value to the next handle
// made, so a close by value then could end another call). Calls of other contexts that run
// while the given-up calls return are not disturbed.
TEST_F(WinInetE2e, AGivenUpCallThatReturnsLaterClosesNoHandle) {
    ASSERT_TRUE(recordCloses());
    RawPeer trickle(RawPeer::Mode::Trickle);
    LoopbackServer slow;
    CannedResponse late = soapAnswer("late");
    late.delayMs = 1500;
    slow.setDefault(late);
    const int threadsBefore = threadCount();
    for (int i = 0; i < 4; ++i) {
        const Result r = sendOnce(boundedTarget(trickle.url(), 10, 1), "x", clientWith(1000));
        ASSERT_TRUE(endedOnTime(r.text)) << r.text;
    }
    EXPECT_GE(threadCount() - threadsBefore, 4);
    std::vector<Result> results(4);
    std::vector<DWORD> callerIds(results.size());
    std::vector<std::thread> calls;
    for (std::size_t i = 0; i < results.size(); ++i)
        calls.emplace_back([&, i] {
            callerIds[i] = GetCurrentThreadId();
            results[i] = sendOnce(target(slow.url("/activation")), "x");
        });
    Sleep(700);
    trickle.release(); // the given-up calls return now, while those above are under way
    for (std::thread &t : calls)
        t.join();
    for (const Result &r : results) {
        EXPECT_EQ(ZEL_COMMS_RESPONSE_RECEIVED, r.status) << r.text;
        EXPECT_EQ("late", r.text);
    }
    // The given-up workers have ended: their calls have returned.
    EXPECT_TRUE(zelcontract::eventually([&] { return threadCount() - threadsBefore <= 1; }, 5000))
        << threadCount() - threadsBefore;
    std::set<DWORD> callers(callerIds.begin(), callerIds.end());
    callers.insert(GetCurrentThreadId());
    std::lock_guard<std::mutex> lock(gClosesMutex);
    std::size_t byWorkers = 0;
    std::size_t failed = 0;
    for (const CloseRecord &c : gCloses) {
        byWorkers += callers.count(c.thread) == 0 ? 1 : 0;
        failed += c.closed ? 0 : 1;
    }
    EXPECT_GT(gCloses.size(), 0u);
    EXPECT_EQ(0u, failed);
    EXPECT_EQ(0u, byWorkers);
}
} // namespace
