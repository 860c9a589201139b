// Texts of the client's error codes. The runtime formats the error number of a failed exchange
// with the system's message table, which has no entries for these codes ("Unknown error
// 12029"); the transport's fault-text hook uses the texts below instead.
#include <cstddef>
#include <cstdint>

#include "transport/plugin_internal.h"

namespace zel::transport {

namespace {

// One row of the table. The text points at a string literal, which lives as long as the program,
// so a caller may keep the pointer and must not free it.
struct CodeText {
    // Unsigned, while the runtime's errnum is an int: setClientErrorText() checks that errnum lies
    // between the base code and 12999 before it casts, so a negative number never arrives here as
    // a huge code.
    std::uint32_t code;
    const char *text;
};

// The order of the rows is free, because the lookup compares code by code. Two codes may share a
// text, as the two about posting over an insecure connection do. A text has no number and no full
// stop, since the plug-in continues the sentence: "The redirect failed" becomes "The redirect
// failed: status 302, Location unknown (HTTP client error 12156)". The texts go into the fault
// detail without passing through xmlText(), unlike those of the server, so a new one should hold
// no "<" or "&".
const CodeText kTexts[] = {
    {inet::kErrorOutOfHandles, "No more client handles could be created"},
    {inet::kErrorTimeout, "The operation timed out"},
    {inet::kErrorExtendedError, "The server returned extended error information"},
    {inet::kErrorInternalError, "An internal error occurred in the HTTP client"},
    {inet::kErrorInvalidUrl, "The URL is invalid"},
    {inet::kErrorUnrecognizedScheme, "The URL scheme is not recognized or not supported"},
    {inet::kErrorNameNotResolved, "The server name could not be resolved"},
    {inet::kErrorProtocolNotFound, "The requested protocol could not be located"},
    {inet::kErrorInvalidOption, "An invalid option was given to the HTTP client"},
    {inet::kErrorBadOptionLength, "An option value has the wrong length"},
    {inet::kErrorOptionNotSettable, "The option cannot be set"},
    {inet::kErrorShutdown, "The HTTP client is shutting down"},
    {inet::kErrorIncorrectUserName, "The user name was not accepted"},
    {inet::kErrorIncorrectPassword, "The user name or password was not accepted"},
    {inet::kErrorLoginFailure, "The login was refused"},
    {inet::kErrorInvalidOperation, "The operation is invalid"},
    {inet::kErrorOperationCancelled, "The operation was cancelled"},
    {inet::kErrorIncorrectHandleType, "The handle is of the wrong type for this operation"},
    {inet::kErrorIncorrectHandleState, "The handle is in the wrong state for this operation"},
    {inet::kErrorNotProxyRequest, "The request cannot be made through a proxy"},
    {inet::kErrorItemNotFound, "The requested item could not be found"},
    {inet::kErrorCannotConnect, "A connection to the server could not be established"},
    {inet::kErrorConnectionAborted, "The connection to the server was ended abnormally"},
    {inet::kErrorConnectionReset, "The connection to the server was reset"},
    {inet::kErrorForceRetry, "The request has to be sent again"},
    {inet::kErrorInvalidProxyRequest, "The request to the proxy was invalid"},
    {inet::kErrorNeedUi, "User interaction is needed to complete the operation"},
    {inet::kErrorHandleExists, "The handle already exists"},
    {inet::kErrorSecCertDateInvalid, "The server's certificate has expired or is not yet valid"},
    {inet::kErrorSecCertCnInvalid, "The server's certificate does not match the host name"},
    {inet::kErrorHttpToHttpsOnRedir, "A redirect leads from HTTP to HTTPS"},
    {inet::kErrorHttpsToHttpOnRedir, "A redirect leads from HTTPS to HTTP"},
    {inet::kErrorMixedSecurity, "Secure and insecure content are mixed"},
    {inet::kErrorChgPostIsNonSecure, "Data would be posted over an insecure connection"},
    {inet::kErrorPostIsNonSecure, "Data would be posted over an insecure connection"},
    {inet::kErrorClientAuthCertNeeded, "The server asks for a client certificate"},
    {inet::kErrorInvalidCa, "The server's certificate was issued by an unknown authority"},
    {inet::kErrorClientAuthNotSetup, "Client authorization is not set up"},
    {inet::kErrorRedirectSchemeChange, "A redirect changes the URL scheme"},
    {inet::kErrorSecCertErrors, "The server's certificate has errors"},
    {inet::kErrorSecCertNoRev, "The server's certificate revocation could not be checked"},
    {inet::kErrorSecCertRevFailed, "The server's certificate revocation check failed"},
    {inet::kErrorHttpHeaderNotFound, "The requested header was not found"},
    {inet::kErrorHttpDownlevelServer, "The server does not support the requested operation"},
    {inet::kErrorHttpInvalidServerResponse, "The server's response could not be parsed"},
    {inet::kErrorHttpInvalidHeader, "A header is invalid"},
    {inet::kErrorHttpInvalidQueryRequest, "The query of the response is invalid"},
    {inet::kErrorHttpHeaderAlreadyExists, "The header already exists"},
    {inet::kErrorHttpRedirectFailed, "The redirect failed"},
    {inet::kErrorSecurityChannelError, "The secure channel (TLS) failed"},
    {inet::kErrorHttpNotRedirected, "The request was not redirected"},
    {inet::kErrorDisconnected, "The connection to the network was lost"},
    {inet::kErrorServerUnreachable, "The server is unreachable"},
    {inet::kErrorProxyServerUnreachable, "The proxy server is unreachable"},
    {inet::kErrorSecInvalidCert, "The server's certificate is invalid"},
    {inet::kErrorSecCertRevoked, "The server's certificate has been revoked"},
};

} // namespace

// Called only while a fault's text is put together, so a linear scan is enough. The plug-in asks
// with two numbers: the runtime's errnum, already limited to the client's range, and the code that
// noteFailure() kept from lastError(), which has passed no such check. Any value must therefore be
// acceptable here, 0 included.
const char *clientErrorText(std::uint32_t code) {
    // The first match wins, so a second row for the same code would never be shown.
    for (const CodeText &entry : kTexts)
        if (entry.code == code)
            return entry.text;
    // Null, not an empty text, marks an unlisted code, and the callers differ in what they make of
    // it: setClientErrorText() puts "HTTP client failure" in its place, while the last step of
    // setErrorText() then adds no detail.
    return nullptr;
}

} // namespace zel::transport
