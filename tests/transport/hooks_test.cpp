// The open, header, send, receive and close hooks, driven by real SOAP calls of the proxy where
// the runtime can produce the case and by direct hook calls otherwise.
#include <cstring>
#include <string>
#include <vector>

#include "transport_support.h"

namespace zeltest {
namespace {

using zel::transport::checkConnection;
using zel::transport::closeHook;
using zel::transport::ContextValue;
using zel::transport::headerHook;
using zel::transport::kNoLength;
using zel::transport::kRequestSlot;
using zel::transport::openHook;
using zel::transport::recvHook;
using zel::transport::sendHook;
using zel::transport::statusHandler;

// Adds the steps for driving the hooks without a SOAP call: openDirect, then postHeaders, then
// send. The first two use ASSERT macros, which leave only the helper itself, so callers wrap them
// in ASSERT_NO_FATAL_FAILURE to stop the test as well.
class HooksTest : public TransportTest {
protected:
    // The pointer is converted to the runtime's struct before it becomes a number, because the
    // hooks know the object by that address and a base may lie at a different one.
    ContextValue context() {
        return reinterpret_cast<ContextValue>(static_cast<struct soap *>(proxy.get()));
    }

    // What the runtime does at its connect step, for direct hook calls.
    void openDirect(const char *endpoint = kEndpoint, int command = SOAP_POST) {
        // The command must be in place before the open, since the open hook chooses the verb from
        // it.
        proxy->status = command;
        // The slot is stored back as the runtime would do it; the later hooks take an invalid
        // socket here as a lost connection.
        proxy->socket = openHook(proxy.get(), endpoint, "service.test", 8080);
        ASSERT_EQ(kRequestSlot, proxy->socket);
        ASSERT_EQ(SOAP_OK, proxy->error);
    }

    // Request line and a Content-Length, as the runtime posts them.
    void postHeaders(const std::string &contentLength) {
        // The request line comes as a name without a value, and the final call with two nulls
        // stands for the end of the headers.
        ASSERT_EQ(SOAP_OK, headerHook(proxy.get(), "POST /activation HTTP/1.1", nullptr));
        ASSERT_EQ(SOAP_OK, headerHook(proxy.get(), "Content-Length", contentLength.c_str()));
        ASSERT_EQ(SOAP_OK, headerHook(proxy.get(), nullptr, nullptr));
    }

    int send(const std::string &piece) { return sendHook(proxy.get(), piece.data(), piece.size()); }

    // The label of the newest request, or an empty string when none was opened.
    std::string lastRequest() {
        const auto requests = fake->calls("openRequest");
        return requests.empty() ? std::string() : requests.back().created;
    }
};

// Follows one whole call through the records: split, connect, open, headers, send, status and
// reads, each tied to the object made by the step before.
TEST_F(HooksTest, SoapCallGoesThroughTheClient) {
    fake->queueResponse(ok(connectResponse(1001)));
    ULONG64 handle = 0;
    ASSERT_EQ(SOAP_OK, connectCall(handle));
    EXPECT_EQ(1001u, handle);

    const auto crack = fake->calls("crackUrl");
    ASSERT_EQ(1u, crack.size());
    EXPECT_EQ(kEndpoint, crack[0].texts[0]);

    const auto connects = fake->calls("connect");
    ASSERT_EQ(1u, connects.size());
    // User and password arrive as empty strings; null pointers would be recorded as "<null>".
    EXPECT_EQ((std::vector<std::string>{"service.test", "", ""}), connects[0].texts);
    EXPECT_EQ((std::vector<std::uint64_t>{8080, inet::kServiceHttp, 0, context()}),
              connects[0].values);

    const auto requests = fake->calls("openRequest");
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(connects[0].created, requests[0].handle);
    EXPECT_EQ((std::vector<std::string>{"POST", "/activation", "HTTP/1.1", "<null>", "<null>"}),
              requests[0].texts);
    EXPECT_EQ((std::vector<std::uint64_t>{inet::kFlagKeepConnection, context()}),
              requests[0].values);

    // Every header as one "Name: value\r\n" line with the add-if-new flag, in the runtime's order.
    std::vector<std::string> names;
    std::string contentLength;
    for (const FakeCall &call : fake->calls("addRequestHeaders")) {
        EXPECT_EQ(requests[0].created, call.handle);
        // The length handed over covers the whole line with its CRLF.
        EXPECT_EQ((std::vector<std::uint64_t>{call.data.size(), inet::kAddReqFlagAddIfNew}),
                  call.values);
        ASSERT_GE(call.data.size(), 2u);
        EXPECT_EQ("\r\n", call.data.substr(call.data.size() - 2));
        const std::string name = call.data.substr(0, call.data.find(": "));
        names.push_back(name);
        // "Content-Length: " has 16 characters and the CRLF 2, so dropping 18 from the size leaves
        // just the digits.
        if (name == "Content-Length")
            contentLength = call.data.substr(16, call.data.size() - 18);
    }
    EXPECT_EQ((std::vector<std::string>{"Host", "User-Agent", "Content-Type", "Content-Length",
                                        "Connection", "SOAPAction"}),
              names);

    // One send with the whole body of the posted length.
    const auto sends = fake->calls("sendRequest");
    ASSERT_EQ(1u, sends.size());
    EXPECT_EQ(requests[0].created, sends[0].handle);
    // The send carries no headers of its own, because they were all added to the request one by
    // one before.
    EXPECT_EQ("<null>", sends[0].texts[0]);
    EXPECT_EQ(0u, sends[0].values[0]);
    // The posted length must equal the bytes sent; with any other value the hook would send too
    // early or wait for more.
    EXPECT_EQ(std::to_string(sends[0].data.size()), contentLength);
    EXPECT_EQ(0u, sends[0].data.find("<?xml"));
    EXPECT_NE(std::string::npos, sends[0].data.find("<zel2:zelConnect>"));

    // The status after the send, the Content-Length at the first read.
    const auto queries = fake->calls("queryInfo");
    ASSERT_EQ(2u, queries.size());
    EXPECT_EQ((std::vector<std::uint64_t>{0x20000013u, 4, 0}), queries[0].values);
    // The fake has no answer for this query and fails it, and the call must succeed all the same.
    EXPECT_EQ(5u, queries[1].values[0]);

    // The receive hook asks for the runtime's whole buffer.
    const auto reads = fake->calls("readFile");
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(sizeof(proxy->buf), reads[0].values[0]);
    // The second value is the byte count that the fake adds to a read, so the last read found the
    // end of the body.
    EXPECT_EQ(0u, reads.back().values[1]);

    // Kept alive: the request stays in the slot until the next call's connect step.
    EXPECT_EQ(kRequestSlot, proxy->socket);
    EXPECT_EQ(0, fake->badCloses());
}

// The first request is kept open after its call, so the second call has to close it, and then its
// connection, before it opens its own.
TEST_F(HooksTest, SecondCallClosesTheFirstRequestBeforeOpening) {
    fake->queueResponse(ok(connectResponse(1)));
    fake->queueResponse(ok(connectResponse(2)));
    ULONG64 handle = 0;
    ASSERT_EQ(SOAP_OK, connectCall(handle));
    const std::string firstConnection = fake->calls("connect")[0].created;
    const std::string firstRequest = lastRequest();
    // The number of records so far is also the index of the first record the second call will
    // make.
    const std::size_t before = fake->calls().size();
    ASSERT_EQ(SOAP_OK, connectCall(handle));
    EXPECT_EQ(2u, handle);

    const std::vector<FakeCall> &calls = fake->calls();
    // Guards the indexing below, which reaches up to before + 4.
    ASSERT_GT(calls.size(), before + 5);
    EXPECT_EQ("closeHandle", calls[before].op);
    EXPECT_EQ(firstRequest, calls[before].handle);
    EXPECT_EQ("closeHandle", calls[before + 1].op);
    EXPECT_EQ(firstConnection, calls[before + 1].handle);
    EXPECT_EQ("crackUrl", calls[before + 2].op);
    EXPECT_EQ("connect", calls[before + 3].op);
    EXPECT_EQ("openRequest", calls[before + 4].op);
    EXPECT_NE(firstRequest, calls[before + 4].created);

    const auto sends = fake->calls("sendRequest");
    ASSERT_EQ(2u, sends.size());
    EXPECT_EQ(lastRequest(), sends[1].handle);
    EXPECT_EQ(0, fake->badCloses());
}

// The session outlives single calls and goes only with the proxy.
TEST_F(HooksTest, TeardownClosesEverything) {
    fake->queueResponse(ok(connectResponse(1)));
    ULONG64 handle = 0;
    ASSERT_EQ(SOAP_OK, connectCall(handle));
    EXPECT_EQ(3u, fake->openObjects()); // session, connection, request
    // The fake is held by a shared pointer of the fixture too, so its records can still be read
    // once the proxy is gone.
    proxy.reset();
    EXPECT_EQ(0u, fake->openObjects());
    EXPECT_EQ(0, fake->badCloses());
}

// The send hook gathers pieces until the posted length is reached: 300, 600 and 900 bytes send
// nothing, and the last 100 make up the 1000.
TEST_F(HooksTest, BodyInPiecesIsSentOnceWhenComplete) {
    ASSERT_NO_FATAL_FAILURE(openDirect());
    ASSERT_NO_FATAL_FAILURE(postHeaders("1000"));
    std::string body;
    const std::size_t pieces[] = {300, 300, 300, 100};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // Each piece has its own letter, a to d, so a wrong order or an overwritten piece would
        // show in the comparison.
        const std::string piece(pieces[i], static_cast<char>('a' + i));
        body += piece;
        EXPECT_EQ(SOAP_OK, send(piece));
        EXPECT_EQ(i < 3 ? 0u : 1u, fake->calls("sendRequest").size());
    }
    const auto sends = fake->calls("sendRequest");
    ASSERT_EQ(1u, sends.size());
    EXPECT_EQ(1000u, sends[0].values[1]);
    EXPECT_EQ(body, sends[0].data);
    // Once the body is sent the gathering state is back at its start, ready for the next message.
    EXPECT_EQ(nullptr, state()->sendBuffer);
    EXPECT_EQ(kNoLength, state()->expectedLength);
    EXPECT_EQ(0u, state()->bufferedLength);
}

// Compares addresses, not contents: a body that arrives complete is passed on from the caller's
// memory without being copied.
TEST_F(HooksTest, WholeBodyInOnePieceIsSentFromTheRuntimesBytes) {
    ASSERT_NO_FATAL_FAILURE(openDirect());
    ASSERT_NO_FATAL_FAILURE(postHeaders("5"));
    const char piece[] = "hello";
    EXPECT_EQ(SOAP_OK, sendHook(proxy.get(), piece, 5));
    ASSERT_EQ(1u, fake->calls("sendRequest").size());
    EXPECT_EQ(static_cast<const void *>(piece), fake->lastBodyPointer());
}

// A posted length of 0 is met by an empty piece, so the message is complete at once and still has
// to be sent.
TEST_F(HooksTest, EmptyBodyIsSent) {
    ASSERT_NO_FATAL_FAILURE(openDirect());
    ASSERT_NO_FATAL_FAILURE(postHeaders("0"));
    EXPECT_EQ(SOAP_OK, sendHook(proxy.get(), "", 0));
    const auto sends = fake->calls("sendRequest");
    ASSERT_EQ(1u, sends.size());
    EXPECT_EQ(0u, sends[0].values[1]);
}

TEST_F(HooksTest, EmptyFlushAfterACompleteBodySendsNothingMore) {
    // A body that ends on a full runtime buffer is followed by a flush of the empty buffer.
    ASSERT_NO_FATAL_FAILURE(openDirect());
    // The piece completes the posted 65536 bytes exactly. The empty call after it looks like the
    // empty body of the test above, yet must not start a second send.
    ASSERT_NO_FATAL_FAILURE(postHeaders("65536"));
    const std::string piece(65536, 'x');
    EXPECT_EQ(SOAP_OK, send(piece));
    EXPECT_EQ(SOAP_OK, sendHook(proxy.get(), "", 0));
    EXPECT_EQ(1u, fake->calls("sendRequest").size());
}

TEST_F(HooksTest, EmptyFlushAfterAnAnsweredSendKeepsTheAnswerAfterACloseNotice) {
    // The client read a "Connection: close" answer during the send and reported the close;
    // the answer is still to be read from the request, so the flush must not end the call.
    ASSERT_NO_FATAL_FAILURE(openDirect());
    // The fake delivers this notice at the start of the first send, before the answer is stored in
    // the request.
    fake->closedNoticeAt("sendRequest", 1);
    ASSERT_NO_FATAL_FAILURE(postHeaders("65536"));
    EXPECT_EQ(SOAP_OK, send(std::string(65536, 'x')));
    // The notice only sets a flag; the request and the slot stay until something acts on it.
    EXPECT_EQ(1, state()->disconnected);
    EXPECT_EQ(SOAP_OK, sendHook(proxy.get(), "", 0));
    EXPECT_NE(SOAP_INVALID_SOCKET, proxy->socket);
    EXPECT_TRUE(fake->calls("closeHandle").empty());
}

// The hook matches the header name by exact case, so this spelling sets no length, and the 10
// bytes are gathered without ever completing a message.
TEST_F(HooksTest, OtherCaseContentLengthIsIgnored) {
    ASSERT_NO_FATAL_FAILURE(openDirect());
    ASSERT_EQ(SOAP_OK, headerHook(proxy.get(), "POST /activation HTTP/1.1", nullptr));
    ASSERT_EQ(SOAP_OK, headerHook(proxy.get(), "Content-length", "10"));
    EXPECT_EQ(kNoLength, state()->expectedLength);
    EXPECT_EQ(SOAP_OK, send(std::string(10, 'x')));
    EXPECT_TRUE(fake->calls("sendRequest").empty());
    // The header itself is still handed to the client.
    EXPECT_EQ("Content-length: 10\r\n", fake->calls("addRequestHeaders").back().data);
}

TEST_F(HooksTest, WithoutAPostedLengthTheBufferGrowsFromWhatArrived) {
    // No length and no chunking (the library never produces it): the message cannot end, but
    // the buffer must not be sized by the no-length marker.
    ASSERT_NO_FATAL_FAILURE(openDirect());
    ASSERT_EQ(SOAP_OK, headerHook(proxy.get(), "POST /activation HTTP/1.1", nullptr));
    EXPECT_EQ(SOAP_OK, send(std::string(100, 'a')));
    EXPECT_EQ(100u, state()->ownCapacity);
    EXPECT_EQ(SOAP_OK, send(std::string(150, 'b')));
    // 150 more bytes make 250, which the first 100 cannot hold. 400 is 100 doubled twice, the
    // first such doubling that is large enough.
    EXPECT_EQ(400u, state()->ownCapacity);
    EXPECT_EQ(250u, state()->bufferedLength);
    EXPECT_TRUE(fake->calls("sendRequest").empty());
}

TEST_F(HooksTest, ContentLengthBeyond32BitsIsNotCut) {
    ASSERT_NO_FATAL_FAILURE(openDirect());
    ASSERT_EQ(SOAP_OK, headerHook(proxy.get(), "POST /activation HTTP/1.1", nullptr));
    ASSERT_EQ(SOAP_OK, headerHook(proxy.get(), "Content-Length", "4294967306"));
    // The number is 2^32 + 10. Cut to 32 bits it would be 10, and the body would be sent after its
    // first ten bytes.
    EXPECT_EQ(4294967306u, state()->expectedLength);
}

// The limit applies to the complete line, with the name, the separator, the value and the CRLF.
TEST_F(HooksTest, HeaderLineLimit) {
    ASSERT_NO_FATAL_FAILURE(openDirect());
    ASSERT_EQ(SOAP_OK, headerHook(proxy.get(), "POST /activation HTTP/1.1", nullptr));
    struct Case {
        std::size_t lineLength;
        int result;
    };
    for (const Case c : {Case{4095, SOAP_OK}, Case{4096, SOAP_EOM}, Case{10000, SOAP_EOM}}) {
        SCOPED_TRACE(c.lineLength);
        const std::size_t before = fake->calls("addRequestHeaders").size();
        // "X-Long: \r\n" has 10 characters, so a line of 4095 needs a value of 4085.
        const std::string value(c.lineLength - std::strlen("X-Long: \r\n"), 'v');
        EXPECT_EQ(c.result, headerHook(proxy.get(), "X-Long", value.c_str()));
        const auto added = fake->calls("addRequestHeaders");
        // A line that is too long must be refused before the client sees it, hence no new record
        // in the failing cases.
        EXPECT_EQ(before + (c.result == SOAP_OK ? 1 : 0), added.size());
        if (c.result == SOAP_OK) {
            EXPECT_EQ(c.lineLength, added.back().data.size());
        }
    }
}

TEST_F(HooksTest, ChunkedOutputIsGatheredAndSentOnce) {
    // Builds the proxy again with chunked output, a mode in which no Content-Length announces the
    // end of the body.
    ASSERT_NO_FATAL_FAILURE(make(kLibraryMode | SOAP_IO_CHUNK));
    fake->queueResponse(ok(connectResponse(7)));
    ULONG64 handle = 0;
    ASSERT_EQ(SOAP_OK, connectCall(handle));
    EXPECT_EQ(7u, handle);

    const auto sends = fake->calls("sendRequest");
    ASSERT_EQ(1u, sends.size());
    bool chunkedHeader = false;
    for (const FakeCall &call : fake->calls("addRequestHeaders"))
        chunkedHeader |= call.data == "Transfer-Encoding: chunked\r\n";
    EXPECT_TRUE(chunkedHeader);

    // The body is the chunk framing as the runtime wrote it: decode it.
    const std::string &framed = sends[0].data;
    // Seven is the length of the closing sequence: the CRLF after the last data, the zero, and two
    // more CRLFs.
    ASSERT_GE(framed.size(), 7u);
    EXPECT_EQ("\r\n0\r\n\r\n", framed.substr(framed.size() - 7));
    std::string decoded;
    std::size_t pos = 0;
    for (;;) {
        // A CRLF precedes every chunk size except the first, so it is skipped only where it
        // stands.
        if (framed.compare(pos, 2, "\r\n") == 0)
            pos += 2;
        const std::size_t eol = framed.find("\r\n", pos);
        ASSERT_NE(std::string::npos, eol);
        // Chunk sizes are hexadecimal: "3E8" means 1000 bytes.
        const std::size_t size = std::stoul(framed.substr(pos, eol - pos), nullptr, 16);
        pos = eol + 2;
        if (size == 0)
            break;
        decoded += framed.substr(pos, size);
        // Moves past the data, to the CRLF that introduces the next size.
        pos += size;
    }
    EXPECT_EQ(0u, decoded.find("<?xml"));
    EXPECT_NE(std::string::npos, decoded.find("</SOAP-ENV:Envelope>"));
}

// Feeds the framing piece by piece, to show that only the closing chunk ends the message.
TEST_F(HooksTest, ChunkedPiecesEndWithTheClosingChunk) {
    ASSERT_NO_FATAL_FAILURE(make(kLibraryMode | SOAP_IO_CHUNK));
    ASSERT_NO_FATAL_FAILURE(openDirect());
    ASSERT_EQ(SOAP_OK, headerHook(proxy.get(), "POST /activation HTTP/1.1", nullptr));
    ASSERT_EQ(SOAP_OK, headerHook(proxy.get(), "Transfer-Encoding", "chunked"));
    ASSERT_EQ(SOAP_OK, headerHook(proxy.get(), nullptr, nullptr));
    // The header tells the hook that the next bytes are a chunk size and not data.
    EXPECT_EQ(1, state()->expectChunkSize);

    // The runtime flushes its empty header buffer before the first chunk.
    EXPECT_EQ(SOAP_OK, sendHook(proxy.get(), "", 0));
    // The runtime would switch its output mode itself. With direct hook calls that has to be done
    // by hand, by clearing the I/O bits and setting chunked.
    proxy->mode = (proxy->mode & ~SOAP_IO) | SOAP_IO_CHUNK;
    const std::string data1(1000, 'a');
    const std::string data2(16, 'b');
    // 3E8 is 1000 and 10 is 16 in hexadecimal, matching the two data strings. The empty piece near
    // the end must not be taken for the end of the message.
    const std::vector<std::string> pieces = {"3E8\r\n", data1, "\r\n10\r\n",
                                             data2,     "",    "\r\n0\r\n\r\n"};
    std::string all;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        SCOPED_TRACE(i);
        all += pieces[i];
        EXPECT_EQ(SOAP_OK, send(pieces[i]));
        // Nothing may be sent before the last of the six pieces.
        EXPECT_EQ(i + 1 < pieces.size() ? 0u : 1u, fake->calls("sendRequest").size());
    }
    ASSERT_EQ(1u, fake->calls("sendRequest").size());
    // The client gets the framing as well as the data, unchanged.
    EXPECT_EQ(all, fake->calls("sendRequest")[0].data);
}

// The send itself succeeds, so a 500 is not a transport error: its body goes to the runtime, which
// reads the SOAP fault from it.
TEST_F(HooksTest, ErrorStatusReachesTheRuntimeAsTheBody) {
    fake->queueResponse(ok(faultResponse("service broke"), 500));
    ULONG64 handle = 0;
    EXPECT_EQ(SOAP_CLI_FAULT, connectCall(handle));
    EXPECT_STREQ("service broke", proxy->soap_fault_string());
    EXPECT_EQ(1u, fake->calls("sendRequest").size());
}

TEST_F(HooksTest, AuthenticationResolvedIsSentAgainWithTheSameBody) {
    for (std::uint32_t status : {401u, 407u}) {
        SCOPED_TRACE(status);
        // A fresh proxy and fake for each status, so that the counts below start from zero.
        ASSERT_NO_FATAL_FAILURE(make(kLibraryMode));
        fake->queueResponse(ok("<html>who are you</html>", status));
        fake->queueResponse(ok(connectResponse(5)));
        // For a credential problem the force-retry answer is the one that leads to another send.
        fake->queueDialogAnswer(inet::kErrorForceRetry);
        ULONG64 handle = 0;
        ASSERT_EQ(SOAP_OK, connectCall(handle));
        EXPECT_EQ(5u, handle);
        const auto sends = fake->calls("sendRequest");
        ASSERT_EQ(2u, sends.size());
        // The resend goes out on the same request, with a body identical to the first.
        EXPECT_EQ(sends[0].handle, sends[1].handle);
        EXPECT_EQ(sends[0].data, sends[1].data);
        const auto dialogs = fake->calls("errorDialog");
        ASSERT_EQ(1u, dialogs.size());
        EXPECT_EQ(sends[0].handle, dialogs[0].handle);
        // The recorded values are the error shown, the flags and, last, the answer the fake gave.
        EXPECT_EQ(
            (std::vector<std::uint64_t>{inet::kErrorIncorrectPassword, 7, inet::kErrorForceRetry}),
            dialogs[0].values);
    }
}

TEST_F(HooksTest, AuthenticationNotResolvedLeavesTheResponseToTheRuntime) {
    // Cancelled, and a "success" answer, which does not resolve a credential problem.
    for (std::uint32_t answer : {inet::kErrorCancelled, inet::kErrorSuccess}) {
        SCOPED_TRACE(answer);
        ASSERT_NO_FATAL_FAILURE(make(kLibraryMode));
        // The refusal carries a fault as its body, so the test can see that it was read.
        fake->queueResponse(ok(faultResponse("denied"), 401));
        fake->queueDialogAnswer(answer);
        ULONG64 handle = 0;
        EXPECT_EQ(SOAP_CLI_FAULT, connectCall(handle));
        EXPECT_STREQ("denied", proxy->soap_fault_string());
        // One send and one dialog: the hook neither repeats the request nor asks a second time.
        EXPECT_EQ(1u, fake->calls("sendRequest").size());
        EXPECT_EQ(1u, fake->calls("errorDialog").size());
    }
}

// A send error that the dialog can resolve, with the answer that resolves it and one that must
// not.
struct Resolvable {
    std::uint32_t code;
    std::uint32_t resolvedAnswer;
    std::uint32_t otherAnswer;
};

// For 12014 only force-retry counts and success does not. For the other codes it is the reverse:
// success resolves them, and two rows show that force-retry does not.
const Resolvable kResolvable[] = {
    {12014, inet::kErrorForceRetry, inet::kErrorSuccess},
    {12037, inet::kErrorSuccess, inet::kErrorForceRetry},
    {12038, inet::kErrorSuccess, inet::kErrorCancelled},
    {12039, inet::kErrorSuccess, inet::kErrorCancelled},
    {12040, inet::kErrorSuccess, inet::kErrorCancelled},
    {12043, inet::kErrorSuccess, inet::kErrorCancelled},
    {12044, inet::kErrorSuccess, inet::kErrorCancelled},
    {12045, inet::kErrorSuccess, inet::kErrorForceRetry},
};

TEST_F(HooksTest, ResolvedSendErrorIsSentAgainOnTheSameRequest) {
    for (const Resolvable &r : kResolvable) {
        SCOPED_TRACE(r.code);
        ASSERT_NO_FATAL_FAILURE(make(kLibraryMode));
        // The first send fails with the code and the second is answered, so a handle of 9 can come
        // only from the resend.
        fake->queueResponse(sendFails(r.code));
        fake->queueResponse(ok(connectResponse(9)));
        fake->queueDialogAnswer(r.resolvedAnswer);
        ULONG64 handle = 0;
        ASSERT_EQ(SOAP_OK, connectCall(handle));
        EXPECT_EQ(9u, handle);
        const auto sends = fake->calls("sendRequest");
        ASSERT_EQ(2u, sends.size());
        EXPECT_EQ(sends[0].handle, sends[1].handle);
        EXPECT_EQ(sends[0].data, sends[1].data);
        // No second request is opened for the resend, so the headers that were added stay in
        // force.
        EXPECT_EQ(1u, fake->calls("openRequest").size());
        const auto dialogs = fake->calls("errorDialog");
        ASSERT_EQ(1u, dialogs.size());
        // The dialog is told the very code the send failed with.
        EXPECT_EQ(r.code, dialogs[0].values[0]);
        EXPECT_EQ(inet::kErrorUiAll, dialogs[0].values[1]);
    }
}

TEST_F(HooksTest, UnresolvedSendErrorFailsWith29) {
    for (const Resolvable &r : kResolvable) {
        SCOPED_TRACE(r.code);
        ASSERT_NO_FATAL_FAILURE(make(kLibraryMode));
        fake->queueResponse(sendFails(r.code));
        // This answer leaves the error unresolved, so the call fails after its single send.
        fake->queueDialogAnswer(r.otherAnswer);
        ULONG64 handle = 0;
        EXPECT_EQ(SOAP_HTTP_ERROR, connectCall(handle));
        // The client's own code is kept in errnum, next to the general HTTP error that the call
        // returns.
        EXPECT_EQ(static_cast<int>(r.code), proxy->errnum);
        EXPECT_EQ(1u, fake->calls("sendRequest").size());
    }
}

// This error is not among those the dialog can resolve, so the user is not asked.
TEST_F(HooksTest, NetworkFailureAtTheSendFailsWith29WithoutTheDialog) {
    fake->queueResponse(sendFails(inet::kErrorCannotConnect));
    ULONG64 handle = 0;
    EXPECT_EQ(SOAP_HTTP_ERROR, connectCall(handle));
    EXPECT_EQ(12029, proxy->errnum);
    EXPECT_TRUE(fake->calls("errorDialog").empty());
    const std::string text = faultText(proxy.get());
    EXPECT_NE(std::string::npos, text.find("\"An HTTP processing error occurred\"\n"));
    // The client's reason stands in the detail, so refused, timed out and unresolved differ.
    EXPECT_NE(std::string::npos,
              text.find("Detail: A connection to the server could not be established "
                        "(HTTP client error 12029)"))
        << text;
    // The buffer of the failed message is gone; a second call works.
    fake->queueResponse(ok(connectResponse(3)));
    ASSERT_EQ(SOAP_OK, connectCall(handle));
    EXPECT_EQ(3u, handle);
}

TEST_F(HooksTest, StatusQueryFailureFailsWith29) {
    // The first query is the one for the status, made right after the send. Without a status the
    // call fails, even though the response itself was good.
    fake->failOperation("queryInfo", 1, inet::kErrorHttpHeaderNotFound);
    fake->queueResponse(ok(connectResponse(3)));
    ULONG64 handle = 0;
    EXPECT_EQ(SOAP_HTTP_ERROR, connectCall(handle));
    EXPECT_EQ(12150, proxy->errnum);
}

TEST_F(HooksTest, ClosedNoticeDuringTheReadStillDeliversTheRest) {
    FakeResponse response = ok(connectResponse(4242));
    // The first three reads give 100, 100 and 1 bytes, and a fourth is needed for the rest. The
    // notice comes during the second.
    response.pieces = {100, 100, 1};
    response.closedNoticeAtRead = 2;
    fake->queueResponse(response);
    ULONG64 handle = 0;
    ASSERT_EQ(SOAP_OK, connectCall(handle));
    EXPECT_EQ(4242u, handle);
    // The flag is set, yet reading went on to the end: data already held by the request outlives
    // its connection.
    EXPECT_EQ(1, state()->disconnected);
    EXPECT_GE(fake->calls("readFile").size(), 4u);

    // The next call's connect step drops the closed connection and opens anew.
    const std::string firstRequest = lastRequest();
    fake->queueResponse(ok(connectResponse(4243)));
    ASSERT_EQ(SOAP_OK, connectCall(handle));
    EXPECT_EQ(4243u, handle);
    EXPECT_EQ(2u, fake->calls("connect").size());
    EXPECT_NE(firstRequest, lastRequest());
    // The new connection starts with the flag cleared; otherwise its first header would already
    // fail.
    EXPECT_EQ(0, state()->disconnected);
    EXPECT_EQ(0, fake->badCloses());
}

TEST_F(HooksTest, ClosedNoticeOfAFailedAttemptDoesNotEndTheResend) {
    fake->queueResponse(sendFails(inet::kErrorInvalidCa));
    fake->queueResponse(ok(connectResponse(11)));
    fake->queueDialogAnswer(inet::kErrorSuccess);
    // The notice belongs to the first send, which then fails. If its flag were left standing, the
    // resend on the same request would be taken for one without a connection.
    fake->closedNoticeAt("sendRequest", 1);
    ULONG64 handle = 0;
    ASSERT_EQ(SOAP_OK, connectCall(handle));
    EXPECT_EQ(11u, handle);
    EXPECT_EQ(2u, fake->calls("sendRequest").size());
}

TEST_F(HooksTest, ClosedNoticeBeforeTheSendEndsTheCall) {
    // Reported while the headers are added: the next header hook finds no connection.
    fake->closedNoticeAt("addRequestHeaders", 2);
    ULONG64 handle = 0;
    EXPECT_EQ(SOAP_EOF, connectCall(handle));
    EXPECT_TRUE(fake->calls("sendRequest").empty());
    EXPECT_EQ(SOAP_INVALID_SOCKET, proxy->socket);
    EXPECT_EQ(1u, fake->openObjects()); // the session only
}

TEST_F(HooksTest, ConnectionCheck) {
    // The two ways to lose a connection, by a notice or by an invalid slot, must end in the same
    // state.
    struct Case {
        const char *name;
        bool disconnected;
        bool slotInvalid;
        bool held;
        std::size_t closes;
    };
    // Two closes are expected on a loss, one for the request and one for its connection.
    const Case cases[] = {
        {"held", false, false, true, 0},
        {"reported closed", true, false, false, 2},
        {"slot given up", false, true, false, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(make(kLibraryMode));
        ASSERT_NO_FATAL_FAILURE(openDirect());
        ASSERT_NO_FATAL_FAILURE(postHeaders("10"));
        // Five of the ten posted bytes leave a partly gathered body, so there is a buffer to keep
        // or to drop.
        ASSERT_EQ(SOAP_OK, send("12345"));
        ASSERT_NE(nullptr, state()->sendBuffer);
        // The handler is called without a handle: it finds its state through the context value
        // alone.
        if (c.disconnected)
            statusHandler(nullptr, context(), inet::kStatusConnectionClosed, nullptr, 0);
        if (c.slotInvalid)
            proxy->socket = SOAP_INVALID_SOCKET;
        const std::size_t before = fake->calls("closeHandle").size();
        EXPECT_EQ(c.held, checkConnection(proxy.get(), state()));
        EXPECT_EQ(c.closes, fake->calls("closeHandle").size() - before);
        // The flag is used up by the check, so the next connection does not inherit it.
        EXPECT_EQ(0, state()->disconnected);
        EXPECT_EQ(c.held ? kRequestSlot : SOAP_INVALID_SOCKET, proxy->socket);
        EXPECT_EQ(c.held, state()->serverConnection != nullptr);
        EXPECT_EQ(c.held, state()->requestHandle != nullptr);
        // A gathered body survives only with the connection.
        EXPECT_EQ(c.held, state()->sendBuffer != nullptr);
        if (!c.held) {
            EXPECT_EQ(0u, state()->bufferedLength);
            EXPECT_EQ(kNoLength, state()->expectedLength);
            // After a loss the header and send hooks report end of file instead of using a handle
            // that is closed.
            EXPECT_EQ(SOAP_EOF, headerHook(proxy.get(), "X", "y"));
            EXPECT_EQ(SOAP_EOF, send("x"));
        }
        EXPECT_EQ(0, fake->badCloses());
    }
}

TEST_F(HooksTest, CloseHookClosesRequestAndConnection) {
    ASSERT_NO_FATAL_FAILURE(openDirect());
    EXPECT_EQ(3u, fake->openObjects());
    EXPECT_EQ(SOAP_OK, closeHook(proxy.get()));
    EXPECT_EQ(SOAP_INVALID_SOCKET, proxy->socket);
    // The session is left open for the next call.
    EXPECT_EQ(1u, fake->openObjects());
    EXPECT_EQ(SOAP_OK, closeHook(proxy.get())); // again: nothing left to close
    EXPECT_EQ(0, fake->badCloses());
}

// Each row has the open hook return an invalid slot, an error class and the client's code, except
// the first, which is the longest path still accepted.
TEST_F(HooksTest, OpenHookFailures) {
    const std::string base = "http://service.test:8080/";
    struct Case {
        std::string name;
        std::string url;
        std::string failOp;
        std::uint32_t failCode;
        int error;
        int errnum;
    };
    // The slash that ends the base counts as part of the path, so 258 letters make 259 characters
    // and pass, while 259 letters make 260 and fail. A failure up to the connect is a TCP error;
    // one at opening the request is an HTTP error.
    const Case cases[] = {
        {"path of 259", base + std::string(258, 'p'), "", 0, SOAP_OK, 0},
        {"path of 260", base + std::string(259, 'p'), "", 0, SOAP_TCP_ERROR, 12005},
        {"host of 260", "http://" + std::string(260, 'h') + "/x", "", 0, SOAP_TCP_ERROR, 12005},
        {"bad scheme", "ftp://service.test/x", "", 0, SOAP_TCP_ERROR, 12006},
        {"bad port", "http://service.test:99999/x", "", 0, SOAP_TCP_ERROR, 12005},
        // Split by a client into hosts that no Host header can name.
        {"unclosed IPv6 literal", "http://[::1/x", "", 0, SOAP_TCP_ERROR, 12005},
        {"markup in the host", "http://exa<mple.test/x", "", 0, SOAP_TCP_ERROR, 12005},
        {"connection refused", kEndpoint, "connect", 12004, SOAP_TCP_ERROR, 12004},
        {"request refused", kEndpoint, "openRequest", 12001, SOAP_HTTP_ERROR, 12001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(make(kLibraryMode));
        if (!c.failOp.empty())
            fake->failOperation(c.failOp, 1, c.failCode);
        proxy->status = SOAP_POST;
        const SOAP_SOCKET slot = openHook(proxy.get(), c.url.c_str(), "service.test", 8080);
        EXPECT_EQ(c.error, proxy->error);
        if (c.error == SOAP_OK) {
            EXPECT_EQ(kRequestSlot, slot);
            continue;
        }
        EXPECT_EQ(SOAP_INVALID_SOCKET, slot);
        EXPECT_EQ(c.errnum, proxy->errnum);
        // A failed open must leave no handle in the state, or a later close would use it again.
        EXPECT_EQ(nullptr, state()->serverConnection);
        EXPECT_EQ(nullptr, state()->requestHandle);
        EXPECT_EQ(1u, fake->openObjects()); // a refused request's connection is closed
    }
}

// The same failures seen from the caller's side: the error of the open becomes the result of the
// SOAP call, and nothing is sent.
TEST_F(HooksTest, OpenFailureEndsTheSoapCall) {
    struct Case {
        std::string failOp;
        std::uint32_t code;
        int error;
    };
    for (const Case &c :
         {Case{"crackUrl", 12005, SOAP_TCP_ERROR}, Case{"openRequest", 12004, SOAP_HTTP_ERROR}}) {
        SCOPED_TRACE(c.failOp);
        ASSERT_NO_FATAL_FAILURE(make(kLibraryMode));
        fake->failOperation(c.failOp, 1, c.code);
        ULONG64 handle = 0;
        EXPECT_EQ(c.error, connectCall(handle));
        EXPECT_EQ(static_cast<int>(c.code), proxy->errnum);
        EXPECT_TRUE(fake->calls("sendRequest").empty());
    }
}

TEST_F(HooksTest, VerbAndObjectFollowTheCommand) {
    struct Case {
        int command;
        const char *verb;
        const char *object;
    };
    // Commands without a verb of their own here, such as PATCH or HEAD, go out as POST. CONNECT
    // takes its object from the host and port arguments, the others from the path of the URL.
    const Case cases[] = {
        {SOAP_POST, "POST", "/activation"},
        {SOAP_GET, "GET", "/activation"},
        {SOAP_PUT, "PUT", "/activation"},
        {SOAP_DEL, "DELETE", "/activation"},
        {SOAP_CONNECT, "CONNECT", "origin.test:4433"},
        {SOAP_PATCH, "POST", "/activation"},
        {SOAP_HEAD, "POST", "/activation"},
        {SOAP_OPTIONS, "POST", "/activation"},
        {SOAP_POST_FILE, "POST", "/activation"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_NO_FATAL_FAILURE(make(kLibraryMode));
        proxy->status = c.command;
        // The host and port differ from those in the endpoint, so the test can tell which of the
        // two sources was used.
        ASSERT_EQ(kRequestSlot, openHook(proxy.get(), kEndpoint, "origin.test", 4433));
        const FakeCall request = fake->calls("openRequest").back();
        EXPECT_EQ(c.verb, request.texts[0]);
        EXPECT_EQ(c.object, request.texts[1]);
    }
    // An IPv6 literal host goes in brackets.
    ASSERT_NO_FATAL_FAILURE(make(kLibraryMode));
    proxy->status = SOAP_CONNECT;
    ASSERT_EQ(kRequestSlot, openHook(proxy.get(), kEndpoint, "::1", 4433));
    // Without the brackets the port could not be told from the last group of the address.
    EXPECT_EQ("[::1]:4433", fake->calls("openRequest").back().texts[1]);
    // The CONNECT object is cut to 259 characters.
    ASSERT_NO_FATAL_FAILURE(make(kLibraryMode));
    proxy->status = SOAP_CONNECT;
    const std::string longHost(300, 'h');
    ASSERT_EQ(kRequestSlot, openHook(proxy.get(), kEndpoint, longHost.c_str(), 1));
    // 300 letters and ":1" make 302 characters. The cut at 259 falls inside the host, so the port
    // is lost.
    EXPECT_EQ(longHost.substr(0, 259), fake->calls("openRequest").back().texts[1]);
}

TEST_F(HooksTest, TheHostHeaderNamesTheEndpointAsTheClientSplitIt) {
    struct Case {
        const char *url;
        const char *host;
    };
    // The port is left out when it is the scheme's default, 80 for http and 443 for https, so
    // https on port 80 keeps ":80". IPv6 literals keep their brackets, and user name and password
    // never reach the header.
    const Case cases[] = {
        {"http://[::1]:8888/activation", "[::1]:8888"},
        {"http://[::1]/activation", "[::1]"},
        {"https://[::1]/activation", "[::1]"},
        {"https://[::1]:443/activation", "[::1]"},
        {"https://[::1]:8443/activation", "[::1]:8443"},
        {"http://[::ffff:127.0.0.1]:8080/activation", "[::ffff:127.0.0.1]:8080"},
        {"http://service.test:8080/activation", "service.test:8080"},
        {"http://service.test:80/activation", "service.test"},
        {"http://service.test/activation", "service.test"},
        {"https://service.test/activation", "service.test"},
        {"https://service.test:80/activation", "service.test:80"},
        {"http://user:pw@127.0.0.1:8080/activation", "127.0.0.1:8080"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        ASSERT_NO_FATAL_FAILURE(make(kLibraryMode));
        proxy->soap_endpoint = c.url;
        fake->queueResponse(ok(connectResponse(1)));
        ULONG64 handle = 0;
        ASSERT_EQ(SOAP_OK, connectCall(handle));
        // All Host lines are collected and compared as a list, so a second one would fail the test
        // as well.
        std::vector<std::string> hosts;
        for (const FakeCall &call : fake->calls("addRequestHeaders"))
            if (call.data.rfind("Host: ", 0) == 0)
                hosts.push_back(call.data);
        EXPECT_EQ((std::vector<std::string>{std::string("Host: ") + c.host + "\r\n"}), hosts);
    }
}

TEST_F(HooksTest, RequestFlags) {
    struct Case {
        const char *name;
        soap_mode mode;
        unsigned long extra;
        const char *url;
        std::uint64_t port;
        std::uint64_t flags;
    };
    // The flags are combined bit by bit: 0x400000 for a mode with keep-alive, 0x800000 for https,
    // both together 0xC00000. The extra flags are added as given, so 0x100 makes 0x400100.
    const Case cases[] = {
        {"keep-alive, http 8080", kLibraryMode, 0, "http://h.test:8080/a", 8080, 0x400000},
        {"no keep-alive", SOAP_C_UTFSTRING, 0, "http://h.test:8080/a", 8080, 0},
        {"https, default port", kLibraryMode, 0, "https://h.test/a", 443, 0xC00000},
        {"https without keep-alive", SOAP_C_UTFSTRING, 0, "https://h.test/a", 443, 0x800000},
        {"http, default port", kLibraryMode, 0, "http://h.test/a", 80, 0x400000},
        {"extra flags", kLibraryMode, 0x100, "http://h.test/a", 80, 0x400100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(make(c.mode, c.extra));
        proxy->status = SOAP_POST;
        // The port argument 1 must not matter: the connect uses the port that was split from the
        // URL.
        ASSERT_EQ(kRequestSlot, openHook(proxy.get(), c.url, "h.test", 1));
        EXPECT_EQ(c.port, fake->calls("connect").back().values[0]);
        EXPECT_EQ(c.flags, fake->calls("openRequest").back().values[0]);
    }
}

TEST_F(HooksTest, ReceiveHookFillsTheBufferAndCountsTheBody) {
    ASSERT_NO_FATAL_FAILURE(openDirect());
    // A posted length of 1 lets the one-byte send below complete the message, after which the
    // response can be read.
    ASSERT_NO_FATAL_FAILURE(postHeaders("1"));
    FakeResponse response = ok(std::string(250, 'r'));
    response.pieces = {10, 20, 30};
    fake->queueResponse(response);
    ASSERT_EQ(SOAP_OK, send("x"));
    // Cleared so that the count at the end is that of the four receive calls alone.
    proxy->length = 0;
    char buffer[100];
    // The hook goes on reading until the buffer is full, so one call can take several client
    // reads: the three pieces give 60, and the unlimited fourth read fills the remaining 40.
    EXPECT_EQ(100u, recvHook(proxy.get(), buffer, sizeof(buffer))); // 10+20+30+40
    EXPECT_EQ(100u, recvHook(proxy.get(), buffer, sizeof(buffer)));
    // 250 - 200 = 50 bytes are left, so the buffer is only half filled; the next call returns 0
    // for the end of the body.
    EXPECT_EQ(50u, recvHook(proxy.get(), buffer, sizeof(buffer)));
    EXPECT_EQ(0u, recvHook(proxy.get(), buffer, sizeof(buffer)));
    EXPECT_EQ(250u, proxy->length);
}

// A receive call that fails partway returns the bytes it already has, so that they are not lost.
TEST_F(HooksTest, ReceiveFailureKeepsWhatWasRead) {
    ASSERT_NO_FATAL_FAILURE(openDirect());
    ASSERT_NO_FATAL_FAILURE(postHeaders("1"));
    FakeResponse response = ok(std::string(50, 'r'));
    response.pieces = {20};
    // The first read gives 20 bytes. The second, made to fill the rest of the buffer, fails.
    response.readErrorAtRead = 2;
    response.readError = inet::kErrorConnectionReset;
    fake->queueResponse(response);
    ASSERT_EQ(SOAP_OK, send("x"));
    proxy->error = SOAP_OK;
    char buffer[100];
    EXPECT_EQ(20u, recvHook(proxy.get(), buffer, sizeof(buffer)));
    // The client's code is noted for a later fault text, while the runtime's own error stays clear
    // because data was delivered.
    EXPECT_EQ(12031, proxy->errnum);
    EXPECT_EQ(SOAP_OK, proxy->error);
}

// The fault text ends with the client's code, after a sentence for it or, for a code without one,
// a general phrase.
TEST_F(HooksTest, FaultTextsOfClientErrors) {
    struct Case {
        const char *name;
        std::string failOp;
        std::uint32_t code;
        int error;
        const char *text;
    };
    // In the last row the runtime's own end-of-file text comes first, because the failure shows up
    // as a read without data; the client's reason follows it.
    const Case cases[] = {
        {"name not resolved at the open", "connect", 12007, SOAP_TCP_ERROR,
         "The server name could not be resolved (HTTP client error 12007)"},
        {"unknown client code", "crackUrl", 12999, SOAP_TCP_ERROR,
         "HTTP client failure (HTTP client error 12999)"},
        {"reset while reading", "readFile", 12031, SOAP_EOF,
         "End of file or no input: The connection to the server was reset (HTTP client error "
         "12031)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(make(kLibraryMode));
        // The script fails the first call of the operation named in the row, and the queued
        // response serves those rows that get as far as a send.
        fake->failOperation(c.failOp, 1, c.code);
        fake->queueResponse(ok(connectResponse(1)));
        ULONG64 handle = 0;
        EXPECT_EQ(c.error, connectCall(handle));
        EXPECT_EQ(static_cast<int>(c.code), proxy->errnum);
        EXPECT_NE(std::string::npos, faultText(proxy.get()).find(c.text)) << faultText(proxy.get());
    }
}

TEST_F(HooksTest, ARefusedRedirectIsNamedWithItsStatusAndLocation) {
    struct Case {
        const char *name;
        std::uint32_t status;
        std::string location;
        std::string detail;
    };
    // The detail is built from what the failed request can still be asked for. An empty location
    // reads "unknown", and markup characters are escaped, so a server cannot place elements of its
    // own in the fault.
    const Case cases[] = {
        {"303 with its location", 303, "http://elsewhere.test/next",
         "The redirect failed: status 303, Location http://elsewhere.test/next (HTTP client error "
         "12156)"},
        {"no location known", 302, "", "The redirect failed: status 302, Location unknown"},
        {"markup in the location", 303, "http://x.test/<FaultId>1</FaultId>&",
         "The redirect failed: status 303, Location http://x.test/&lt;FaultId&gt;1&lt;/FaultId&gt;"
         "&amp; (HTTP client error 12156)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(make(kLibraryMode));
        FakeResponse refused;
        // The send fails with this code, but the fake keeps the status and location for queries.
        refused.sendError = inet::kErrorHttpRedirectFailed;
        refused.status = c.status;
        refused.location = c.location;
        fake->queueResponse(refused);
        ULONG64 handle = 0;
        EXPECT_EQ(SOAP_HTTP_ERROR, connectCall(handle));
        EXPECT_EQ(12156, proxy->errnum);
        EXPECT_NE(std::string::npos, faultText(proxy.get()).find(c.detail))
            << faultText(proxy.get());
        // The fault code and text stay the runtime's.
        EXPECT_NE(std::string::npos, faultText(proxy.get()).find("An HTTP processing error"));
    }
}

// The detail line of the runtime's fault text.
std::string detailOf(struct soap *soap) {
    // The 8 is the length of "Detail: ". The result runs up to the next line break, or is the
    // whole fault text when there is no such line.
    const std::string text = faultText(soap);
    const std::size_t at = text.find("Detail: ");
    return at == std::string::npos ? text : text.substr(at + 8, text.find('\n', at) - at - 8);
}

// Checks which party is named as the sender of an answer, and how its reason phrase and body are
// shortened and cleaned for the fault text.
TEST_F(HooksTest, TheFaultDetailTellsWhatAnsweredAFailedCall) {
    struct Case {
        const char *name;
        bool viaProxy; // the context's own proxy 127.0.0.1:3128, password "s3cret"
        std::uint32_t status;
        std::string reason;
        std::string body;
        std::string detail;
        std::size_t queries; // queryInfo calls: the status, then the reason where it is shown
    };
    // "begin " has 6 characters, so a cut after 80 leaves 74 of the x before the dots.
    const std::string longBody = "begin " + std::string(200, 'x');
    // A 407 can come only from a proxy, while other codes may come from either side when a proxy
    // is set, so both are named. From a body, tags are dropped, control characters and runs of
    // blanks become one blank, and each byte outside ASCII becomes a question mark. The remaining
    // markup characters are escaped, and a body with credentials in it is left out whole.
    const Case cases[] = {
        {"407 of a proxy from the system's settings", false, 407, "Proxy Authentication Required",
         "", "HTTP 407 Proxy Authentication Required from the proxy", 2},
        {"407 of the context's proxy", true, 407, "Proxy Authentication Required", "",
         "HTTP 407 Proxy Authentication Required from the proxy 127.0.0.1:3128", 2},
        {"401 of the server", false, 401, "Unauthorized", "who are you",
         "HTTP 401 Unauthorized from the server service.test:8080: \"who are you\"", 2},
        {"503 page", false, 503, "Service Unavailable",
         "<html><head><title>Down</title></head><body><h1>Service\tUnavailable</h1>\r\n No "
         "server</body></html>",
         "HTTP 503 Service Unavailable from the server service.test:8080: \"Down Service "
         "Unavailable No server\"",
         2},
        {"503 through the context's proxy", true, 503, "Service Unavailable", "busy",
         "HTTP 503 Service Unavailable from the server service.test:8080 or the proxy "
         "127.0.0.1:3128: \"busy\"",
         2},
        {"500 plain text with markup characters", false, 500, "Internal Server Error",
         "db & cache <down> > up",
         "HTTP 500 Internal Server Error from the server service.test:8080: \"db &amp; cache "
         "&gt; up\"",
         2},
        {"bytes outside printable ASCII", false, 500, "Oops", "caf\xc3\xa9\x01!",
         "HTTP 500 Oops from the server service.test:8080: \"caf?? !\"", 2},
        {"a long body is cut", false, 500, "Internal Server Error", longBody,
         "HTTP 500 Internal Server Error from the server service.test:8080: \"begin " +
             std::string(74, 'x') + "...\"",
         2},
        {"a body echoing the proxy password is not shown", true, 502, "Bad Gateway",
         "you sent s3cret",
         "HTTP 502 Bad Gateway from the server service.test:8080 or the proxy "
         "127.0.0.1:3128",
         2},
        {"a body echoing an authorization header is not shown", false, 400, "Bad Request",
         "Proxy-Authorization: Basic eDp5",
         "HTTP 400 Bad Request from the server service.test:8080", 2},
        {"markup in the reason phrase", false, 500, "Bad <FaultId>1</FaultId> & co", "",
         "HTTP 500 Bad &lt;FaultId&gt;1&lt;/FaultId&gt; &amp; co from the server "
         "service.test:8080",
         2},
        {"a long reason phrase is cut", false, 500, std::string(100, 'r'), "",
         "HTTP 500 " + std::string(60, 'r') + "... from the server service.test:8080",
         3}, // asked again with room for it
        {"no reason phrase", false, 599, "", "", "HTTP 599 from the server service.test:8080", 2},
        {"empty 200", false, 200, "OK", "",
         "HTTP 200 OK from the server service.test:8080 with an empty body", 2},
        {"a 200 body that is no SOAP message keeps the runtime's text", false, 200, "OK",
         "just text", "[no detail]", 1},
        {"a received fault stays as it came", false, 500, "Internal Server Error",
         faultResponse("refused"), "[no detail]", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set up by hand here, because the proxy settings are filled in before the transport is
        // registered.
        proxy.reset();
        fake = std::make_shared<FakeClient>();
        proxy = std::make_unique<ActivationBindingProxy>(kLibraryMode);
        proxy->soap_endpoint = kEndpoint;
        if (c.viaProxy) {
            proxy->proxy_host = "127.0.0.1";
            proxy->proxy_port = 3128;
            proxy->proxy_userid = "user";
            proxy->proxy_passwd = "s3cret";
        }
        ASSERT_EQ(0, zel::transport::registerTransport(proxy.get(), fake));
        FakeResponse response = ok(c.body, c.status);
        response.reason = c.reason;
        fake->queueResponse(response);
        ULONG64 handle = 0;
        // Every row has to fail, even those with status 200, since an empty body or plain text is
        // no SOAP answer.
        EXPECT_NE(SOAP_OK, connectCall(handle));
        EXPECT_EQ(c.detail, detailOf(proxy.get()));
        // And the Content-Length, asked for at the first read of the answer.
        EXPECT_EQ(c.queries + 1, fake->calls("queryInfo").size());
    }
}

// These endpoints fail before anything is sent, so the detail has to come from the text of the URI
// itself.
TEST_F(HooksTest, TheFaultDetailTellsWhatIsWrongWithTheEndpointText) {
    struct Case {
        const char *endpoint;
        int error;
        const char *detail;
    };
    // A leading blank and an empty text end in the same error, so one detail covers both. A
    // leading tab or a trailing line break gets further and fails as a TCP error. A scheme that is
    // not supported has no blank to report and so gives no detail.
    const Case cases[] = {
        {"", SOAP_EOF, "No endpoint URI: the URI is empty or begins with a blank"},
        {" http://service.test:8080/activation", SOAP_EOF,
         "No endpoint URI: the URI is empty or begins with a blank"},
        {"\thttp://service.test:8080/activation", SOAP_TCP_ERROR,
         "The endpoint URI has leading or trailing blanks"},
        {"http://service.test:8080/activation\n", SOAP_TCP_ERROR,
         "The endpoint URI has leading or trailing blanks"},
        {"ftp://service.test/activation", SOAP_TCP_ERROR, "[no detail]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.endpoint);
        ASSERT_NO_FATAL_FAILURE(make(kLibraryMode));
        proxy->soap_endpoint = c.endpoint;
        ULONG64 handle = 0;
        EXPECT_EQ(c.error, connectCall(handle));
        EXPECT_EQ(c.detail, detailOf(proxy.get()));
        EXPECT_TRUE(fake->calls("sendRequest").empty());
    }
}

} // namespace
} // namespace zeltest
