// The core's wording of the operation's bounds and of the answers a client refuses, from the
// facts a client gives: one table of facts and the exact text each makes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "transport/plugin_internal.h"

namespace {

using zel::transport::FailureFacts;
using Phase = FailureFacts::Phase;

FailureFacts at(Phase phase, const std::string &server = "127.0.0.1:8080") {
    FailureFacts f;
    f.phase = phase;
    f.server = server;
    return f;
}

struct TextCase {
    const char *name;
    std::function<std::string()> make;
    std::string text;
};

void PrintTo(const TextCase &c, std::ostream *os) {
    *os << c.name;
}

class BoundText : public ::testing::TestWithParam<TextCase> {};

TEST_P(BoundText, SaysWhatTheFactsTell) {
    EXPECT_EQ(GetParam().text, GetParam().make());
}

const std::string kTime = "The operation took longer than the bound of 3 s on one operation "
                          "(OperationTimeout)";

INSTANTIATE_TEST_SUITE_P(
    Cases, BoundText,
    ::testing::Values(
        TextCase{"TimeWithoutFacts",
                 [] { return zel::transport::boundTimeText(3, nullptr, false, 0); },
                 kTime + "; no byte of the answer had arrived"},
        TextCase{"TimeWithoutFactsAfterTheHead",
                 [] { return zel::transport::boundTimeText(3, nullptr, true, 1); },
                 kTime + "; the answer's head and 1 byte of its body had arrived"},
        TextCase{"TimeWhileWaiting",
                 [] {
                     const FailureFacts f = at(Phase::Waiting);
                     return zel::transport::boundTimeText(3, &f, false, 0);
                 },
                 kTime + " while waiting for the answer of the server 127.0.0.1:8080; no byte "
                         "of the answer had arrived"},
        TextCase{"TimeWithPartOfTheHead",
                 [] {
                     FailureFacts f = at(Phase::Reading);
                     f.answerBytes = 17;
                     return zel::transport::boundTimeText(3, &f, false, 0);
                 },
                 kTime + " while reading the answer of the server 127.0.0.1:8080; 17 bytes of "
                         "the answer's head had arrived"},
        // The client's count includes what it holds; the larger count stands.
        TextCase{"TimeWithBytesTheClientHolds",
                 [] {
                     FailureFacts f = at(Phase::Reading);
                     f.headComplete = true;
                     f.bytesRead = 98304;
                     f.answerBytes = 98500;
                     f.deadline = true;
                     return zel::transport::boundTimeText(3, &f, true, 65536);
                 },
                 kTime + " while reading the answer of the server 127.0.0.1:8080; the answer's "
                         "head and 98304 bytes of its body had arrived"},
        TextCase{"TimeWhileConnectingToTheProxy",
                 [] {
                     FailureFacts f = at(Phase::Connecting);
                     f.proxy = "127.0.0.1:3128";
                     f.atProxy = true;
                     f.timeout = FailureFacts::Timeout::Connect; // not the bound's words
                     f.timeoutMs = 20000;
                     return zel::transport::boundTimeText(3, &f, false, 0);
                 },
                 kTime + " while connecting to the proxy 127.0.0.1:3128; no byte of the answer "
                         "had arrived"},
        TextCase{"SizeWithoutFacts", [] { return zel::transport::boundSizeText("4 MiB", nullptr); },
                 "The answer grew past the bound of 4 MiB on an answer's size (MaxAnswerSize)"},
        TextCase{"SizeWithTheClientsCount",
                 [] {
                     FailureFacts f = at(Phase::Reading);
                     f.answerSize = true;
                     f.answerBytes = 65600;
                     f.bytesRead = 400; // not said: the bytes that came are
                     return zel::transport::boundSizeText("65536 bytes", &f);
                 },
                 "The answer grew past the bound of 65536 bytes on an answer's size "
                 "(MaxAnswerSize) while reading the answer of the server 127.0.0.1:8080; 65600 "
                 "bytes had come (head lines, interim answers and trailers counted with the "
                 "body)"},
        TextCase{"CompressedAnswer",
                 [] {
                     FailureFacts f = at(Phase::Reading);
                     f.contentCoding = "x-<gz>";
                     return zel::transport::failureText(f);
                 },
                 " while reading the answer of the server 127.0.0.1:8080: the answer is "
                 "compressed (Content-Encoding: x-&lt;gz&gt;), which the library does not take"},
        TextCase{"LongHead",
                 [] {
                     FailureFacts f = at(Phase::Reading);
                     f.headLimit = 262144;
                     return zel::transport::failureText(f);
                 },
                 " while reading the answer of the server 127.0.0.1:8080: the answer's head lines "
                 "(interim answers and trailers included) came to more than the client takes "
                 "(262144 bytes)"},
        TextCase{"InterimStorm",
                 [] {
                     FailureFacts f = at(Phase::Reading);
                     f.interimLimit = 100;
                     return zel::transport::failureText(f);
                 },
                 " while reading the answer of the server 127.0.0.1:8080: the server sent more "
                 "than 100 interim answers (1xx, such as 100 Continue) before its answer"},
        TextCase{"OutOfMemoryWhileReading",
                 [] {
                     return zel::transport::outOfMemoryText(at(Phase::Reading), true, 33619968,
                                                            16780028, 33554464);
                 },
                 "The system ran out of memory while reading the answer of the server "
                 "127.0.0.1:8080; 33619968 bytes of the answer's body had arrived; the operation "
                 "held 16780028 bytes and asked for 33554464 more"},
        TextCase{"OutOfMemoryWhileSending",
                 [] { return zel::transport::outOfMemoryText(at(Phase::Sending), false, 0, 1, 0); },
                 "The system ran out of memory while sending the request to the server "
                 "127.0.0.1:8080; the operation held 1 byte"}),
    [](const ::testing::TestParamInfo<TextCase> &row) { return std::string(row.param.name); });

} // namespace
