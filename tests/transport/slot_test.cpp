// The value that stands for the request in the runtime's socket slot: never a descriptor,
// always rejected by the runtime's liveness poll, never closed as a file.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "transport_support.h"

namespace zeltest {
namespace {

using zel::transport::kRequestSlot;

TEST(RequestSlot, IsNeverADescriptor) {
    static_assert(kRequestSlot != SOAP_INVALID_SOCKET, "the runtime must take it as valid");
    static_assert(kRequestSlot >= FD_SETSIZE, "the runtime polls it instead of using FD_SET");

    // Not open now ...
    errno = 0;
    EXPECT_EQ(-1, fcntl(kRequestSlot, F_GETFD));
    EXPECT_EQ(EBADF, errno);
    // ... and no descriptor can be made with that number.
    errno = 0;
    EXPECT_EQ(-1, fcntl(STDERR_FILENO, F_DUPFD, kRequestSlot));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(-1, dup2(STDERR_FILENO, kRequestSlot));
    EXPECT_EQ(EBADF, errno);
    // Not even a raised limit reaches it: the kernel caps the limit below the value.
    struct rlimit limit {};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    EXPECT_LE(limit.rlim_max, static_cast<rlim_t>(kRequestSlot));
    struct rlimit raised = limit;
    raised.rlim_max = static_cast<rlim_t>(kRequestSlot) + 1;
    raised.rlim_cur = raised.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
        ADD_FAILURE() << "descriptor limit could be raised above the slot value";
        EXPECT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
    }
}

TEST(RequestSlot, PollReportsNoEventTheRuntimeAsksFor) {
    struct pollfd entry {};
    entry.fd = kRequestSlot;
    entry.events = POLLIN | POLLOUT | POLLERR;
    ASSERT_EQ(1, poll(&entry, 1, 0));
    EXPECT_EQ(POLLNVAL, entry.revents);
}

TEST(RequestSlot, RuntimeLivenessPollRejectsItWithoutAnError) {
    ActivationBindingProxy proxy(kLibraryMode);
    proxy.socket = kRequestSlot;
    proxy.error = SOAP_OK;
    proxy.errnum = 0;
    EXPECT_EQ(SOAP_EOF, soap_poll(&proxy));
    EXPECT_EQ(SOAP_OK, proxy.error);
    EXPECT_EQ(0, proxy.errnum);
    proxy.socket = SOAP_INVALID_SOCKET;
}

class SlotTest : public TransportTest {};

TEST_F(SlotTest, KeptAliveRequestIsNeverReused) {
    // With stdin, stdout and stderr open (a live-looking descriptor would be reused), every
    // call still closes the previous request and opens a new one.
    ASSERT_NE(-1, fcntl(STDOUT_FILENO, F_GETFD));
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
    EXPECT_NE(-1, fcntl(STDIN_FILENO, F_GETFD));
    fake->queueResponse(ok(connectResponse(2)));
    ASSERT_EQ(SOAP_OK, connectCall(handle));
    EXPECT_EQ(2u, handle);
    EXPECT_EQ(3u, fake->openObjects());
    proxy.reset();
    EXPECT_EQ(0u, fake->openObjects());
    EXPECT_EQ(0, fake->badCloses());
}

} // namespace
} // namespace zeltest
