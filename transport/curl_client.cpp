// The client interface over libcurl.
#include "transport/curl_client.h"

namespace zel::transport {

namespace {

// Kept per thread, not per client: two clients used on one thread share it, while a failure on
// another thread cannot overwrite it between a call and lastError().
thread_local std::uint32_t tLastError = 0;

// The return value lets a bool method record its code and fail in one statement; methods that
// return a handle call it for the code alone and return null themselves.
bool fail(std::uint32_t code) {
    tLastError = code;
    return false;
}

// Placeholder until the libcurl client lands: every operation fails.
class CurlClient final : public Client {
public:
    bool crackUrl(const char *, UrlParts &) override { return fail(inet::kErrorInvalidUrl); }
    Handle openSession(const char *, std::uint32_t, const char *, const char *,
                       std::uint32_t) override {
        // The code has to be set before null goes back: setUpSession() in the plug-in reads
        // lastError() as soon as it sees no handle.
        fail(inet::kErrorInternalError);
        return nullptr;
    }
    bool setOption(Handle, std::uint32_t, const void *, std::uint32_t) override {
        return fail(inet::kErrorInvalidHandle);
    }
    StatusCallback setStatusCallback(Handle, StatusCallback) override { return nullptr; }
    Handle connect(Handle, const char *, std::uint16_t, const char *, const char *, std::uint32_t,
                   std::uint32_t, ContextValue) override {
        fail(inet::kErrorInvalidHandle);
        return nullptr;
    }
    Handle openRequest(Handle, const char *, const char *, const char *, const char *,
                       const char *const *, std::uint32_t, ContextValue) override {
        fail(inet::kErrorInvalidHandle);
        return nullptr;
    }
    bool addRequestHeaders(Handle, const char *, std::uint32_t, std::uint32_t) override {
        return fail(inet::kErrorInvalidHandle);
    }
    bool sendRequest(Handle, const char *, std::uint32_t, const void *, std::uint32_t) override {
        return fail(inet::kErrorInvalidHandle);
    }
    bool queryInfo(Handle, std::uint32_t, void *, std::uint32_t *, std::uint32_t *) override {
        return fail(inet::kErrorInvalidHandle);
    }
    bool readFile(Handle, void *, std::uint32_t, std::uint32_t *) override {
        return fail(inet::kErrorInvalidHandle);
    }
    std::uint32_t errorDialog(Handle, std::uint32_t, std::uint32_t) override {
        // The plug-in's resolve() counts only success or force-retry as solved, so after this
        // answer the request is not sent again. lastError() is left as it was.
        return inet::kErrorCancelled;
    }
    bool closeHandle(Handle) override { return fail(inet::kErrorInvalidHandle); }
    std::uint32_t lastError() override { return tLastError; }
};

} // namespace

std::unique_ptr<Client> makeCurlClient() {
    return std::make_unique<CurlClient>();
}

// make_unique may throw; the registerTransport() that calls this catches it and goes on with a
// null client, which createState() refuses with SOAP_EOM.
std::unique_ptr<Client> makePlatformClient() {
    return makeCurlClient();
}

} // namespace zel::transport
