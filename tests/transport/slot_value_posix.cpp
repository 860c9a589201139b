// The value that stands for the request in the runtime's socket slot, on POSIX systems: never
// a descriptor, and rejected by the runtime's liveness poll (poll) without an error.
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

} // namespace
} // namespace zeltest
