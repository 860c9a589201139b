// The eleven exported functions, called through the built shared library.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <string>
#include <utility>
#include <vector>

#include "api/zelcomms.h"

namespace {

// The library's own entry points, looked up by name.
struct Library {
    void *handle = nullptr;
    decltype(&zelCommsOpenContext) open = nullptr;
    decltype(&zelCommsCloseContext) close = nullptr;
    decltype(&zelCommsSendRequest) send = nullptr;
    decltype(&zelCommsPollForResponse) poll = nullptr;
    decltype(&zelCommsReceiveResponse) receive = nullptr;
    decltype(&zelCommsCancelPolling) cancel = nullptr;
    decltype(&zelCommsGetStatus) status = nullptr;
    decltype(&zelCommsGetLastError) lastError = nullptr;
    decltype(&zelCommsGetFault) fault = nullptr;
    decltype(&zelCommsGetPollInterval) pollInterval = nullptr;
    decltype(&zelCommsGetRecvData) recvData = nullptr;

#ifdef _WIN32
    template <typename F> void get(F &f, const char *name) {
        f = reinterpret_cast<F>(
            reinterpret_cast<void (*)()>(GetProcAddress(static_cast<HMODULE>(handle), name)));
        ASSERT_NE(f, nullptr) << name;
    }
    void load() {
        handle = LoadLibraryA(ZEL_LIBRARY_PATH);
        ASSERT_NE(handle, nullptr) << "LoadLibrary error " << GetLastError();
#else
    template <typename F> void get(F &f, const char *name) {
        f = reinterpret_cast<F>(dlsym(handle, name));
        ASSERT_NE(f, nullptr) << name;
    }
    void load() {
        handle = dlopen(ZEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
#endif
        get(open, "zelCommsOpenContext");
        get(close, "zelCommsCloseContext");
        get(send, "zelCommsSendRequest");
        get(poll, "zelCommsPollForResponse");
        get(receive, "zelCommsReceiveResponse");
        get(cancel, "zelCommsCancelPolling");
        get(status, "zelCommsGetStatus");
        get(lastError, "zelCommsGetLastError");
        get(fault, "zelCommsGetFault");
        get(pollInterval, "zelCommsGetPollInterval");
        get(recvData, "zelCommsGetRecvData");
    }
};

// Loaded once and kept, as a host process would: the library is not unloaded
// between tests.
Library &library() {
    static Library *lib = [] {
        auto *l = new Library;
        l->load();
        return l;
    }();
    return *lib;
}

class Api : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(lib.handle, nullptr);
        ASSERT_NE(lib.recvData, nullptr);
    }
    Library &lib = library();
};

std::vector<std::pair<int32_t, int32_t>> calls;
int32_t record(void *, int32_t oldStatus, int32_t newStatus) {
    calls.emplace_back(oldStatus, newStatus);
    return 0;
}

const char kHeader[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                       "<ZelFault xmlns=\"http://www.zelcorp.example/zel/2004/11/activation\"\t"
                       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\t\t\t\t\t\t\t\t\t"
                       "xsi:schemaLocation=\"http://www.zelcorp.example/zel/2004/11/activation"
                       "/Schemas/U4_CommsTargetSoap.xsd\">";

TEST_F(Api, NullHandles) {
    const char *slot = "untouched";
    EXPECT_EQ(lib.close(nullptr), ZEL_COMMS_ERR_NO_CONTEXT);
    EXPECT_EQ(lib.send(nullptr, 0, "x", &slot, 1), ZEL_COMMS_ERR_NO_CONTEXT);
    EXPECT_EQ(lib.send(nullptr, 9, nullptr, nullptr, 0), ZEL_COMMS_ERR_NO_CONTEXT);
    EXPECT_STREQ(slot, "untouched");
    EXPECT_EQ(lib.poll(nullptr), ZEL_COMMS_ERR_NO_CONTEXT);
    EXPECT_EQ(lib.receive(nullptr), ZEL_COMMS_ERR_NO_CONTEXT);
    lib.cancel(nullptr);
    EXPECT_EQ(lib.status(nullptr), ZEL_COMMS_ERR_NO_CONTEXT);
    EXPECT_EQ(lib.lastError(nullptr), ZEL_COMMS_ERR_NO_CONTEXT);
    EXPECT_EQ(lib.fault(nullptr), nullptr);
    EXPECT_EQ(lib.pollInterval(nullptr), ZEL_COMMS_DEFAULT_POLL_INTERVAL);
    EXPECT_EQ(lib.recvData(nullptr), nullptr);
}

TEST_F(Api, NullOutPointerCreatesNothingAndCallsNothing) {
    calls.clear();
    EXPECT_EQ(
        lib.open("<Target><URI>http://127.0.0.1:9/</URI></Target>", nullptr, &record, nullptr),
        ZEL_COMMS_ERR_NO_CONTEXT);
    EXPECT_EQ(lib.open(nullptr, nullptr, &record, nullptr), ZEL_COMMS_ERR_NO_CONTEXT);
    EXPECT_TRUE(calls.empty());
}

TEST_F(Api, NullTargetStoresAHandleThatReportsErrorThirty) {
    calls.clear();
    zelCommsContext *ctx = nullptr;
    EXPECT_EQ(lib.open(nullptr, &ctx, &record, nullptr), ZEL_COMMS_FAILED);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(lib.status(ctx), ZEL_COMMS_FAILED);
    EXPECT_EQ(lib.lastError(ctx), ZEL_COMMS_ERR_TARGET);
    EXPECT_EQ(lib.pollInterval(ctx), 1);
    EXPECT_EQ(lib.recvData(ctx), nullptr);
    EXPECT_EQ(calls, (std::vector<std::pair<int32_t, int32_t>>{{2, 0}}));
    const char *doc = lib.fault(ctx);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(std::string(doc), std::string(kHeader) +
                                    "<FaultId>30</FaultId><FaultCode>Target fault</FaultCode>"
                                    "<FaultString></FaultString></ZelFault>");
    EXPECT_EQ(lib.close(ctx), ZEL_COMMS_CLOSED);
}

TEST_F(Api, OpenedContextAnswersItsAccessors) {
    zelCommsContext *ctx = nullptr;
    ASSERT_EQ(lib.open("<Target><URI>http://127.0.0.1:9/</URI><PollInterval>5</PollInterval>"
                       "</Target>",
                       &ctx, nullptr, nullptr),
              ZEL_COMMS_OPENED);
    EXPECT_EQ(lib.status(ctx), ZEL_COMMS_OPENED);
    EXPECT_EQ(lib.lastError(ctx), ZEL_COMMS_ERR_NONE);
    EXPECT_EQ(lib.pollInterval(ctx), 5);
    EXPECT_EQ(lib.fault(ctx), nullptr);
    EXPECT_EQ(lib.recvData(ctx), nullptr);
    // The accessors change nothing; a cancel between polls is only a flag.
    lib.cancel(ctx);
    EXPECT_EQ(lib.status(ctx), ZEL_COMMS_OPENED);
    EXPECT_EQ(lib.lastError(ctx), ZEL_COMMS_ERR_NONE);
    EXPECT_EQ(lib.close(ctx), ZEL_COMMS_CLOSED);
}

TEST_F(Api, CloseAlwaysGivesOne) {
    const char *targets[] = {nullptr, "<Target/>",
                             "<Target><URI>http://127.0.0.1:9/</URI></Target>"};
    for (const char *target : targets) {
        SCOPED_TRACE(target ? target : "(null)");
        zelCommsContext *ctx = nullptr;
        lib.open(target, &ctx, nullptr, nullptr);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(lib.close(ctx), ZEL_COMMS_CLOSED);
    }
}

} // namespace
