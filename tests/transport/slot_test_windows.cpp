// The value that stands for the request in the runtime's socket slot, on Windows: never a
// socket or handle of the process, rejected by the runtime's liveness poll (select), and what
// that poll records is no part of the next call's outcome.
#include <winsock2.h> // before windows.h

#include <windows.h>

#include <cstdint>
#include <vector>

#include "transport_support.h"

namespace zeltest {
namespace {

using zel::transport::kRequestSlot;

struct Winsock {
    Winsock() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Winsock() { WSACleanup(); }
};

TEST(RequestSlot, IsNeverASocketOrHandle) {
    static_assert(sizeof(SOAP_SOCKET) == 8, "the runtime's socket type is a 64-bit handle");
    static_assert(kRequestSlot != SOAP_INVALID_SOCKET, "the runtime must take it as valid");
    static_assert(kRequestSlot >= (SOAP_SOCKET{1} << 26), "above every handle value");
    Winsock winsock;
    int type = 0;
    int length = sizeof(type);
    EXPECT_EQ(SOCKET_ERROR, getsockopt(static_cast<SOCKET>(kRequestSlot), SOL_SOCKET, SO_TYPE,
                                       reinterpret_cast<char *>(&type), &length));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
    DWORD flags = 0;
    EXPECT_FALSE(GetHandleInformation(reinterpret_cast<HANDLE>(kRequestSlot), &flags));

    // Many open sockets later, every socket value is still far below it.
    std::vector<SOCKET> sockets;
    for (int i = 0; i < 2000; ++i) {
        const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_NE(INVALID_SOCKET, s);
        sockets.push_back(s);
        EXPECT_LT(s, SOAP_SOCKET{1} << 26);
    }
    for (SOCKET s : sockets)
        closesocket(s);
}

TEST(RequestSlot, SelectRejectsIt) {
    Winsock winsock;
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(static_cast<SOCKET>(kRequestSlot), &readable);
    FD_SET(static_cast<SOCKET>(kRequestSlot), &writable);
    FD_SET(static_cast<SOCKET>(kRequestSlot), &failed);
    timeval now{0, 0};
    EXPECT_EQ(SOCKET_ERROR, select(0, &readable, &writable, &failed, &now));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
}

TEST(RequestSlot, RuntimeLivenessPollRejectsIt) {
    ActivationBindingProxy proxy(kLibraryMode);
    proxy.socket = kRequestSlot;
    // select() fails here, so the runtime records an error of its own; the connect step that
    // polls clears the error code before it closes and opens again.
    EXPECT_NE(SOAP_OK, soap_poll(&proxy));
    proxy.socket = SOAP_INVALID_SOCKET;
}

class SlotTest : public TransportTest {};

TEST_F(SlotTest, KeptAliveRequestIsNeverReused) {
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        fake->queueResponse(ok(connectResponse(static_cast<std::uint64_t>(call))));
        ULONG64 handle = 99;
        ASSERT_EQ(SOAP_OK, connectCall(handle));
        EXPECT_EQ(static_cast<ULONG64>(call), handle);
        EXPECT_EQ(kRequestSlot, proxy->socket);
        EXPECT_EQ(static_cast<std::size_t>(call + 1), fake->calls("openRequest").size());
        EXPECT_EQ(3u, fake->openObjects());
    }
    EXPECT_EQ(0, fake->badCloses());
}

TEST_F(SlotTest, AFailedPollLeavesNothingInTheNextCallsFault) {
    fake->queueResponse(ok(connectResponse(1)));
    ULONG64 handle = 0;
    ASSERT_EQ(SOAP_OK, connectCall(handle));
    // The second call polls the kept slot, which fails, and then its send fails: the fault
    // tells of the send, not of the poll.
    fake->queueResponse(sendFails(inet::kErrorCannotConnect));
    EXPECT_EQ(SOAP_HTTP_ERROR, connectCall(handle));
    const std::string text = faultText(proxy.get());
    EXPECT_NE(std::string::npos, text.find("An HTTP processing error occurred")) << text;
    EXPECT_EQ(std::string::npos, text.find("select failed")) << text;
    EXPECT_EQ(static_cast<int>(inet::kErrorCannotConnect), proxy->errnum);
}

} // namespace
} // namespace zeltest
