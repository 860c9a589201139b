#include "transport/wininet/wininet_trace.h"

#include <cstdio>
#include <string>
#include <vector>

namespace zel::transport {

namespace {

// INTERNET_CERTIFICATE_INFO and INTERNET_PROXY_INFO as the A calls fill them (the header's
// follow the UNICODE setting).
struct CertificateInfoA {
    FILETIME ftExpiry;
    FILETIME ftStart;
    char *lpszSubjectInfo;
    char *lpszIssuerInfo;
    char *lpszProtocolName;
    char *lpszSignatureAlgName;
    char *lpszEncryptionAlgName;
    DWORD dwKeySize;
};
static_assert(sizeof(CertificateInfoA) == sizeof(INTERNET_CERTIFICATE_INFO), "same layout");
struct ProxyInfoA {
    DWORD dwAccessType;
    const char *lpszProxy;
    const char *lpszProxyBypass;
};
static_assert(sizeof(ProxyInfoA) == sizeof(INTERNET_PROXY_INFO), "same layout");

// A text that HttpQueryInfoA answers, grown as it asks.
bool queryHead(HINTERNET request, DWORD level, std::string &out) {
    std::vector<char> buffer(2048);
    for (int tries = 0; tries < 4; ++tries) {
        DWORD length = static_cast<DWORD>(buffer.size());
        if (HttpQueryInfoA(request, level, buffer.data(), &length, nullptr)) {
            out.assign(buffer.data(), length);
            return true;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || length <= buffer.size() ||
            length > 1024 * 1024)
            return false;
        buffer.resize(length + 1);
    }
    return false;
}

// "2027-01-04 23:10:00 UTC"
std::string timeText(const FILETIME &time) {
    SYSTEMTIME t{};
    if ((time.dwLowDateTime == 0 && time.dwHighDateTime == 0) || !FileTimeToSystemTime(&time, &t))
        return {};
    char text[40];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u UTC", t.wYear, t.wMonth,
                  t.wDay, t.wHour, t.wMinute, t.wSecond);
    return text;
}

// The platform's name text ("US\r\nState\r\n...\r\nCN") on one line.
std::string oneLine(const char *text) {
    std::string out;
    if (text == nullptr)
        return out;
    bool pending = false;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '\r' || *p == '\n') {
            pending = !out.empty();
            continue;
        }
        if (pending)
            out += ", ";
        pending = false;
        out += *p;
    }
    return out;
}

void traceCertificate(TraceSink &sink, HINTERNET request) {
    CertificateInfoA info{};
    DWORD length = sizeof(info);
    if (!InternetQueryOptionA(request, INTERNET_OPTION_SECURITY_CERTIFICATE_STRUCT, &info, &length))
        return;
    TlsFacts facts;
    facts.version = info.lpszProtocolName != nullptr ? info.lpszProtocolName : "";
    facts.cipher = info.lpszEncryptionAlgName != nullptr ? info.lpszEncryptionAlgName : "";
    facts.subject = oneLine(info.lpszSubjectInfo);
    facts.issuer = oneLine(info.lpszIssuerInfo);
    facts.notBefore = timeText(info.ftStart);
    facts.notAfter = timeText(info.ftExpiry);
    for (char *text : {info.lpszSubjectInfo, info.lpszIssuerInfo, info.lpszProtocolName,
                       info.lpszSignatureAlgName, info.lpszEncryptionAlgName})
        if (text != nullptr)
            LocalFree(text);
    sink.tlsSession(facts);
}

void traceSystemProxy(TraceSink &sink, HINTERNET session) {
    std::vector<char> buffer(1024);
    DWORD length = static_cast<DWORD>(buffer.size());
    if (!InternetQueryOptionA(session, INTERNET_OPTION_PROXY, buffer.data(), &length) ||
        length < sizeof(ProxyInfoA)) {
        sink.proxyUsed("", "system settings (WinInet), which it does not show");
        return;
    }
    const auto *info = reinterpret_cast<const ProxyInfoA *>(buffer.data());
    const char *proxy = info->dwAccessType == INTERNET_OPEN_TYPE_PROXY && info->lpszProxy != nullptr
                            ? info->lpszProxy
                            : "";
    std::string source = "system settings (WinInet)";
    if (*proxy != '\0' && info->lpszProxyBypass != nullptr && *info->lpszProxyBypass != '\0')
        source += std::string("; bypass list '") + info->lpszProxyBypass + "'";
    sink.proxyUsed(proxy, source);
}

} // namespace

void traceAnsweredSend(TraceSink &sink, HINTERNET session, HINTERNET request, bool secure,
                       bool preconfigured) {
    try {
        if (preconfigured)
            traceSystemProxy(sink, session);
        if (secure)
            traceCertificate(sink, request);
        std::string head;
        if (queryHead(request, HTTP_QUERY_RAW_HEADERS_CRLF | HTTP_QUERY_FLAG_REQUEST_HEADERS, head))
            sink.requestHead(head);
        if (queryHead(request, HTTP_QUERY_RAW_HEADERS_CRLF, head))
            sink.answerHead(head);
    } catch (...) {
        // Without memory the facts are left out; the send goes on.
    }
}

} // namespace zel::transport
