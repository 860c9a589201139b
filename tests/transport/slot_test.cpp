// The request slot through the transport: every call closes the previous request and opens a
// new one, a forced close by the runtime leaves nothing open, and the runtime's failed liveness
// poll is no part of the next call's outcome. The slot value itself is checked per platform
// (slot_value_posix.cpp, slot_value_windows.cpp).
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <string>

#include "transport_support.h"

namespace zeltest {
namespace {

using zel::transport::kRequestSlot;

class SlotTest : public TransportTest {};

TEST_F(SlotTest, KeptAliveRequestIsNeverReused) {
    // With stdin, stdout and stderr open (a live-looking descriptor would be reused), every
    // call still closes the previous request and opens a new one.
#ifndef _WIN32
    ASSERT_NE(-1, fcntl(STDOUT_FILENO, F_GETFD));
#endif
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

TEST_F(SlotTest, ForcedCloseByTheRuntimeLeavesNothingOpen) {
    fake->queueResponse(ok(connectResponse(1)));
    ULONG64 handle = 0;
    ASSERT_EQ(SOAP_OK, connectCall(handle));
    // The runtime's forced close "closes" the slot as a socket (a no-op on this value) and
    // gives it up; the transport then closes the request with its connection.
    proxy->soap_force_close_socket();
    EXPECT_EQ(SOAP_INVALID_SOCKET, proxy->socket);
#ifndef _WIN32
    EXPECT_NE(-1, fcntl(STDIN_FILENO, F_GETFD));
#endif
    fake->queueResponse(ok(connectResponse(2)));
    ASSERT_EQ(SOAP_OK, connectCall(handle));
    EXPECT_EQ(2u, handle);
    EXPECT_EQ(3u, fake->openObjects());
    proxy.reset();
    EXPECT_EQ(0u, fake->openObjects());
    EXPECT_EQ(0, fake->badCloses());
}

TEST_F(SlotTest, AFailedPollLeavesNothingInTheNextCallsFault) {
    fake->queueResponse(ok(connectResponse(1)));
    ULONG64 handle = 0;
    ASSERT_EQ(SOAP_OK, connectCall(handle));
    // The second call polls the kept slot, which fails (on Windows with an error of the
    // runtime's own), and then its send fails: the fault tells of the send, not of the poll.
    fake->queueResponse(sendFails(inet::kErrorCannotConnect));
    EXPECT_EQ(SOAP_HTTP_ERROR, connectCall(handle));
    const std::string text = faultText(proxy.get());
    EXPECT_NE(std::string::npos, text.find("An HTTP processing error occurred")) << text;
    EXPECT_EQ(std::string::npos, text.find("select failed")) << text;
    EXPECT_EQ(static_cast<int>(inet::kErrorCannotConnect), proxy->errnum);
}

} // namespace
} // namespace zeltest
