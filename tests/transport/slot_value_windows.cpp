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

} // namespace
} // namespace zeltest
