// Header lines and chunk framing in the HTTP client, through its interface:
// fuzzer-chosen request header lines, a request body that the caller may
// have framed in chunked coding itself, and fuzzer-chosen answers (status
// line, header lines, folded lines, length or chunked framing), for one or
// two requests of a session so that the second one runs on a kept
// connection.
//
// Input: one flag byte, then pieces separated by zelfuzz::kSeparator: the
// request's header lines, the request body, then the answers
// (zelfuzz::frameAnswer). Flag byte: bits 0-1 how the header lines are added
// (add if new, add, replace, add if new and replace), bit 2 a second request,
// bits 3-5 the read buffer size.
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_server.h"
#include "fuzz_support.h"
#include "transport/client.h"

using namespace zel::transport;

namespace {

// The body without the chunked coding that the caller put on it: size lines
// (hex digits, anything after them ignored), data, two bytes of line end; a
// zero size ends it. False when it is cut short.
bool unchunk(std::string_view in, std::string &out) {
    out.clear();
    std::size_t pos = 0;
    for (;;) {
        const std::size_t eol = in.find("\r\n", pos);
        if (eol == std::string_view::npos)
            return false;
        std::size_t size = 0;
        std::size_t digits = 0;
        for (std::size_t i = pos; i < eol; ++i, ++digits) {
            const int c = std::tolower(static_cast<unsigned char>(in[i]));
            if (!std::isxdigit(c))
                break;
            size = size * 16 + static_cast<std::size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
            if (size > in.size())
                return false;
        }
        if (digits == 0)
            return false;
        pos = eol + 2;
        if (size == 0)
            return true;
        if (pos + size + 2 > in.size())
            return false;
        out.append(in.substr(pos, size));
        pos += size + 2;
    }
}

std::string bodyOf(const std::string &request) {
    const std::size_t end = request.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : request.substr(end + 4);
}

constexpr std::uint32_t kModifiers[] = {inet::kAddReqFlagAddIfNew, inet::kAddReqFlagAdd,
                                        inet::kAddReqFlagReplace,
                                        inet::kAddReqFlagAddIfNew | inet::kAddReqFlagReplace};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static Client *client = [] {
        for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
        return makePlatformClient().release(); // one for the process
    }();
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const unsigned flags = static_cast<unsigned char>(input[0]);
    const std::vector<std::string_view> pieces =
        zelfuzz::split(input.substr(1), zelfuzz::kSeparator);
    const std::string_view headers = pieces[0];
    const std::string_view body = pieces.size() > 1 ? pieces[1] : std::string_view();
    std::vector<zelfuzz::Answer> script;
    std::size_t answered = 0; // bytes the server may send in all
    for (std::size_t i = 2; i < pieces.size(); ++i) {
        script.push_back(zelfuzz::frameAnswer(pieces[i]));
        answered += script.back().bytes.size();
    }
    zelfuzz::FuzzServer &server = zelfuzz::FuzzServer::instance();
    server.reset(std::move(script));

    Handle session = client->openSession("gSOAP", inet::kOpenTypeDirect, nullptr, nullptr, 0);
    FUZZ_CHECK(session != nullptr);
    const std::uint32_t ms = 1000;
    client->setOption(session, inet::kOptionReceiveTimeout, &ms, sizeof ms);
    client->setOption(session, inet::kOptionSendTimeout, &ms, sizeof ms);
    client->setOption(session, inet::kOptionConnectTimeout, &ms, sizeof ms);

    const int rounds = (flags & 4) ? 2 : 1;
    const std::size_t bufferSize = std::size_t(1) << (((flags >> 3) & 7) + 4); // 16 .. 2048
    std::vector<char> buffer(bufferSize);
    for (int round = 0; round < rounds; ++round) {
        Handle connection =
            client->connect(session, "127.0.0.1", server.port(), "", "", inet::kServiceHttp, 0, 0);
        FUZZ_CHECK(connection != nullptr);
        Handle request = client->openRequest(connection, "POST", "/framing", "HTTP/1.1", nullptr,
                                             nullptr, inet::kFlagKeepConnection, 0);
        FUZZ_CHECK(request != nullptr);
        client->addRequestHeaders(request, headers.data(),
                                  static_cast<std::uint32_t>(headers.size()),
                                  kModifiers[flags & 3]);
        const std::size_t before = server.requests().size();
        if (client->sendRequest(request, nullptr, 0, body.data(),
                                static_cast<std::uint32_t>(body.size()))) {
            // The body went out as it was, or without the caller's chunked coding.
            const std::vector<std::string> seen = server.requests();
            if (seen.size() > before) {
                const std::string got = bodyOf(seen.back());
                std::string plain;
                FUZZ_CHECK(got == body || (unchunk(body, plain) && got == plain));
            }
            // A status line without a code ("HTTP/20") is an answer without a status.
            std::uint32_t status = 0, length = sizeof status;
            if (client->queryInfo(request, inet::kQueryStatusCodeNumber, &status, &length, nullptr))
                FUZZ_CHECK(length == sizeof status && status != 0);
            else
                FUZZ_CHECK(client->lastError() == inet::kErrorHttpHeaderNotFound);
            std::size_t total = 0;
            for (;;) {
                std::uint32_t read = 0;
                if (!client->readFile(request, buffer.data(),
                                      static_cast<std::uint32_t>(buffer.size()), &read))
                    break;
                FUZZ_CHECK(read <= buffer.size());
                if (read == 0)
                    break;
                total += read;
                FUZZ_CHECK(total <= answered); // no byte comes from nowhere
            }
        } else {
            FUZZ_CHECK(client->lastError() >= inet::kErrorInternetBase ||
                       client->lastError() == inet::kErrorInvalidParameter ||
                       client->lastError() == inet::kErrorNotEnoughMemory);
        }
        FUZZ_CHECK(client->closeHandle(request));
        FUZZ_CHECK(client->closeHandle(connection));
    }
    FUZZ_CHECK(client->closeHandle(session));
    return 0;
}
