// libcurl's result codes and OpenSSL's verification results, mapped through tables onto the
// platform's error codes.
#include "transport/curl/curl_errors.h"

#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "transport/curl/curl_objects.h"
#include "transport/url.h"

namespace zel::transport::curl {

namespace {

struct ResultCode {
    CURLcode result;
    std::uint32_t code;
};

// Results that map one to one. The others are decided in transferError.
const ResultCode kResultCodes[] = {
    {CURLE_OK, inet::kErrorSuccess},
    {CURLE_URL_MALFORMAT, inet::kErrorInvalidUrl},
    {CURLE_COULDNT_RESOLVE_PROXY, inet::kErrorNameNotResolved},
    {CURLE_COULDNT_RESOLVE_HOST, inet::kErrorNameNotResolved},
    {CURLE_COULDNT_CONNECT, inet::kErrorCannotConnect},
    {CURLE_PROXY, inet::kErrorCannotConnect},
    {CURLE_OPERATION_TIMEDOUT, inet::kErrorTimeout},
    {CURLE_GOT_NOTHING, inet::kErrorConnectionAborted},
    {CURLE_PARTIAL_FILE, inet::kErrorConnectionAborted},
    {CURLE_WEIRD_SERVER_REPLY, inet::kErrorHttpInvalidServerResponse},
    {CURLE_HTTP2, inet::kErrorHttpInvalidServerResponse},
    {CURLE_HTTP2_STREAM, inet::kErrorHttpInvalidServerResponse},
    {CURLE_BAD_CONTENT_ENCODING, inet::kErrorInternetLast}, // decoding failed
    {CURLE_TOO_MANY_REDIRECTS, inet::kErrorHttpRedirectFailed},
    {CURLE_OUT_OF_MEMORY, inet::kErrorNotEnoughMemory},
    {CURLE_LOGIN_DENIED, inet::kErrorLoginFailure},
    {CURLE_SSL_CONNECT_ERROR, inet::kErrorSecurityChannelError},
    {CURLE_SSL_CERTPROBLEM, inet::kErrorClientAuthNotSetup},
};

struct VerifyCode {
    long verifyResult;
    std::uint32_t code;
};

// The certificate chain's verification result (CURLINFO_SSL_VERIFYRESULT).
const VerifyCode kVerifyCodes[] = {
    {X509_V_ERR_CERT_NOT_YET_VALID, inet::kErrorSecCertDateInvalid},
    {X509_V_ERR_CERT_HAS_EXPIRED, inet::kErrorSecCertDateInvalid},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, inet::kErrorInvalidCa},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, inet::kErrorInvalidCa},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, inet::kErrorInvalidCa},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, inet::kErrorInvalidCa},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, inet::kErrorInvalidCa},
    {X509_V_ERR_CERT_UNTRUSTED, inet::kErrorInvalidCa},
    {X509_V_ERR_CERT_REVOKED, inet::kErrorSecCertRevoked},
    {X509_V_ERR_HOSTNAME_MISMATCH, inet::kErrorSecCertCnInvalid},
    {X509_V_ERR_IP_ADDRESS_MISMATCH, inet::kErrorSecCertCnInvalid},
};

// A refused server certificate. A chain that fails refuses the handshake, with its result.
// libcurl checks the host name itself after a handshake whose chain passed (problems the
// dialog accepted are forgiven in the chain's verification and leave no result); a refusal
// there leaves the result at libcurl's "not yet known" (!X509_V_OK, which reads as
// X509_V_ERR_UNSPECIFIED).
std::uint32_t certificateError(const Request &r) {
    long verify = X509_V_OK;
    curl_easy_getinfo(r.easy, CURLINFO_SSL_VERIFYRESULT, &verify);
    if (verify == X509_V_OK || verify == X509_V_ERR_UNSPECIFIED)
        return inet::kErrorSecCertCnInvalid;
    const std::uint32_t code = verifyResultError(verify);
    return code ? code : inet::kErrorSecInvalidCert;
}

} // namespace

std::uint32_t verifyResultError(long verifyResult) {
    for (const VerifyCode &entry : kVerifyCodes)
        if (entry.verifyResult == verifyResult)
            return entry.code;
    return 0;
}

std::uint32_t transferError(const Request &r) {
    if (r.failure)
        return r.failure;
    // With TLS 1.3 a server's demand for a client certificate shows only as a broken
    // connection (at best with an alert) on the first read or write after the handshake; the
    // demand itself was seen in the handshake.
    const bool connectionBroke = r.result == CURLE_SSL_CONNECT_ERROR ||
                                 r.result == CURLE_SEND_ERROR || r.result == CURLE_RECV_ERROR ||
                                 r.result == CURLE_GOT_NOTHING;
    if (connectionBroke && r.clientCertFile.empty() && r.connection->session->clientCertRequested)
        return inet::kErrorClientAuthCertNeeded;
    long connectCode = 0;
    curl_easy_getinfo(r.easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (connectCode >= 300)
        return inet::kErrorCannotConnect; // the proxy refused or failed the tunnel
    switch (r.result) {
    case CURLE_OUT_OF_MEMORY:
        // libcurl refuses a head line longer than it takes with this result.
        return r.headersDone ? inet::kErrorNotEnoughMemory : inet::kErrorHttpInvalidServerResponse;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return r.redirected && (r.flags & inet::kFlagSecure) ? inet::kErrorHttpsToHttpOnRedir
                                                             : inet::kErrorUnrecognizedScheme;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
        long osErrno = 0;
        curl_easy_getinfo(r.easy, CURLINFO_OS_ERRNO, &osErrno);
        return osErrno == ECONNRESET ? inet::kErrorConnectionReset : inet::kErrorConnectionAborted;
    }
    case CURLE_PEER_FAILED_VERIFICATION:
        return certificateError(r);
    default:
        break;
    }
    for (const ResultCode &entry : kResultCodes)
        if (entry.result == r.result)
            return entry.code;
    return inet::kErrorInternalError;
}

FailureFacts transferFacts(const Request &r) {
    using Phase = FailureFacts::Phase;
    using Timeout = FailureFacts::Timeout;
    FailureFacts f;
    const Session &s = *r.connection->session;
    f.server = authority(r.connection->host, r.connection->port);
    const bool systemProxy = s.systemList && s.systemIndex < s.systemProxies.size() &&
                             !s.systemProxies[s.systemIndex].empty();
    if (s.accessType == inet::kOpenTypeProxy || systemProxy) {
        // The session's own proxy, or the one the system's settings chose for it.
        const std::string_view proxy = systemProxy ? s.systemProxies[s.systemIndex] : s.proxy;
        f.proxy = proxyAuthority(proxy).text();
    } else if (s.accessType == inet::kOpenTypePreconfig && !s.systemList) {
        // curl takes its proxy from these variables; with none set the request went direct.
        for (const char *name :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            const char *value = std::getenv(name);
            if (value != nullptr && *value != '\0')
                f.maybeProxy = true;
        }
    }
    long osErrno = 0;
    curl_easy_getinfo(r.easy, CURLINFO_OS_ERRNO, &osErrno);
    if (osErrno != 0) {
        f.systemError = static_cast<int>(osErrno);
        f.systemText = std::strerror(static_cast<int>(osErrno));
    }
    long connectCode = 0;
    curl_easy_getinfo(r.easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    const Phase answerPhase = r.receivedBytes == 0 ? Phase::Waiting : Phase::Reading;
    using Refusal = Request::Refusal;
    if (r.refusal != Refusal::None) {
        f.answerBytes = wireBytes(r);
        f.headComplete = r.headersDone;
        f.bytesRead = r.bodyBytes + r.pausedOffer;
        f.systemError = 0;
        f.systemText.clear();
        if (r.uploadPos < r.uploadLength && r.receivedBytes == 0)
            f.phase = Phase::Sending;
        else
            f.phase = answerPhase;
        switch (r.refusal) {
        case Refusal::None:
            break;
        case Refusal::Deadline: {
            f.deadline = true;
            curl_off_t connected = 0, handshaken = 0;
            curl_easy_getinfo(r.easy, CURLINFO_CONNECT_TIME_T, &connected);
            curl_easy_getinfo(r.easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
            if (!r.started && r.receivedBytes == 0) {
                if (connected == 0 && !r.tcpUp) {
                    f.phase = Phase::Connecting;
                    f.atProxy = !f.proxy.empty();
                } else if ((r.flags & inet::kFlagSecure) && handshaken == 0) {
                    f.phase = f.proxy.empty() ? Phase::Tls : Phase::Tunnel;
                    f.atProxy = !f.proxy.empty();
                }
            }
            break;
        }
        case Refusal::AnswerSize:
            f.answerSize = true;
            break;
        case Refusal::HeadSize:
            f.headLimit = kMaxHeadBytes;
            break;
        case Refusal::Interim:
            f.interimLimit = kMaxInterimAnswers;
            break;
        case Refusal::Coding:
            f.contentCoding = r.blockCoding;
            break;
        }
        return f;
    }
    if (r.failure == inet::kErrorTimeout) {
        f.timeout = r.timeoutKind;
        const bool uploading = r.uploadPos < r.uploadLength;
        f.phase = uploading ? Phase::Sending : answerPhase;
        if (r.timeoutKind == Timeout::MinimumRate) {
            f.timeoutMs = r.rate.windowMs();
            f.rateBytesPerSecond = r.rate.bytesPerSecond();
        } else {
            f.timeoutMs = uploading ? s.sendMs : s.receiveMs;
        }
        return f;
    }
    if (r.failure != 0)
        return f;
    if (connectCode >= 300 || r.result == CURLE_PROXY) {
        f.phase = Phase::Tunnel;
        f.atProxy = true;
        f.maybeProxy = false;
        return f;
    }
    switch (r.result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
        f.phase = Phase::Resolving;
        f.atProxy = true;
        f.maybeProxy = false;
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
        f.phase = Phase::Resolving;
        f.maybeProxy = false;
        break;
    case CURLE_COULDNT_CONNECT:
        f.phase = Phase::Connecting;
        f.atProxy = !f.proxy.empty();
        if (f.systemError == 0) {
            // libcurl keeps no error number when it could not make the socket at all: ask
            // whether one can be made now (out of descriptors, EMFILE or ENFILE).
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) {
                f.systemError = errno;
                f.systemText = std::strerror(errno);
            } else {
                ::close(fd);
            }
        }
        break;
    case CURLE_OPERATION_TIMEDOUT:
        // curl's own time-out is the connect time-out (TCP, TLS and the tunnel).
        f.phase = Phase::Connecting;
        f.atProxy = !f.proxy.empty();
        f.timeout = Timeout::Connect;
        f.timeoutMs = s.connectMs;
        f.systemError = 0; // the time-out's own ETIMEDOUT says nothing more
        f.systemText.clear();
        break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        f.phase = Phase::Tls;
        f.maybeProxy = false;
        break;
    case CURLE_SEND_ERROR:
        f.phase = r.receivedBytes == 0 ? Phase::Sending : Phase::Reading;
        break;
    case CURLE_OUT_OF_MEMORY:
        if (!r.headersDone) {
            f.phase = answerPhase;
            f.headLineLimit = CURL_MAX_HTTP_HEADER;
        }
        break;
    case CURLE_OK: // a transfer that ended within the head
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
        f.phase = answerPhase;
        break;
    case CURLE_PARTIAL_FILE: {
        f.phase = Phase::Reading;
        curl_off_t got = 0, announced = -1;
        curl_easy_getinfo(r.easy, CURLINFO_SIZE_DOWNLOAD_T, &got);
        curl_easy_getinfo(r.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        f.bytesRead = static_cast<std::uint64_t>(got > 0 ? got : 0);
        f.bytesAnnounced = static_cast<std::uint64_t>(announced > 0 ? announced : 0);
        break;
    }
    default:
        break;
    }
    return f;
}

} // namespace zel::transport::curl
