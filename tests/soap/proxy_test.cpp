// The proxy around the messages: endpoint handling, the header echo, versions
// across calls, connection handling and broken answers.
#include "binding_support.h"

#include <iterator>

namespace zelsoaptest {
namespace {

// These bytes are compared literally with what the proxy writes, so the spelling matters: an
// opening and a closing tag, not the self-closing form that one of the canned answers below uses.
const char kHeaderElement[] = "<SOAP-ENV:Header></SOAP-ENV:Header>";

// Lets one data file serve both expectations: the file holds the request with the empty Header,
// and this derives the request without it. The body is taken by value, so the caller's string
// stays intact. Only the first occurrence is cut, and a body without the element comes back
// unchanged.
std::string withoutHeader(std::string body) {
    size_t at = body.find(kHeaderElement);
    // The array's size counts the terminating NUL, hence the minus one: the text has 35 characters
    // and sizeof gives 36. Erasing 36 would also eat the first byte after the Header.
    if (at != std::string::npos)
        body.erase(at, sizeof kHeaderElement - 1);
    return body;
}

// Five answers are queued, with a header only in answers 0 and 3. A request carries the empty
// Header exactly when the answer before it had one, so it is expected in requests 1 and 4.
// Requests 2 and 3 show that the echo ends once an answer comes without a header.
TEST_F(BindingTest, ResponseHeaderMakesTheNextRequestCarryAnEmptyHeader) {
    const std::string reply =
        responseElement(Op::ReceiveDataRequest, "<responseData>r</responseData>");
    server_.enqueue({zeltest::httpResponse(
        200, zeltest::soap11Envelope(reply, "<x:session xmlns:x=\"urn:x\">s1</x:session>"))});
    server_.enqueue(ok11(reply));
    server_.enqueue(ok11(reply));
    // An empty Header element counts as a header too.
    server_.enqueue(
        {zeltest::httpResponse(200, zeltest::soap11Envelope(reply).replace(
                                        zeltest::soap11Envelope(reply).find("<SOAP-ENV:Body>"), 0,
                                        "<SOAP-ENV:Header/>"))});
    server_.enqueue(ok11(reply));

    const std::string withHeader = zeltest::readDataFile("soap/header_echo.request");
    OpInput in;
    in.handle = 9;
    OpOutput out;
    // A new proxy holds no header, which is why request 0 is expected without one although nothing
    // was cleared beforehand.
    EXPECT_EQ(proxy_.soap_header(), nullptr);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(callShort(proxy_, Op::ReceiveDataRequest, in, out), SOAP_OK);
        EXPECT_EQ(out.text, "r");
        // The loop index is the answer's position in the queue, so this must be kept in step with
        // the order of the enqueue calls above.
        bool answerHadHeader = i == 0 || i == 3;
        EXPECT_EQ(proxy_.soap_header() != nullptr, answerHadHeader);
    }
    ASSERT_EQ(server_.requestCount(), 5u);
    EXPECT_EQ(requestBody(0), withoutHeader(withHeader));
    EXPECT_EQ(requestBody(1), withHeader);
    EXPECT_EQ(requestBody(2), withoutHeader(withHeader));
    EXPECT_EQ(requestBody(3), withoutHeader(withHeader));
    EXPECT_EQ(requestBody(4), withHeader);
}

// The first answer leaves a header in the proxy, which the next request would normally echo.
// Calling soap_noheader() between the two calls must stop that.
TEST_F(BindingTest, NoHeaderDropsTheEchoedHeader) {
    const std::string reply = responseElement(Op::ReceiveDataRequest, "");
    server_.enqueue({zeltest::httpResponse(
        200, zeltest::soap11Envelope(reply, "<x:session xmlns:x=\"urn:x\">s1</x:session>"))});
    server_.enqueue(ok11(reply));
    OpInput in;
    in.handle = 9;
    OpOutput out;
    ASSERT_EQ(callShort(proxy_, Op::ReceiveDataRequest, in, out), SOAP_OK);
    // Without a header here the rest of the test would pass without showing anything, so a missing
    // one ends the test at once.
    ASSERT_NE(proxy_.soap_header(), nullptr);
    proxy_.soap_noheader();
    EXPECT_EQ(proxy_.soap_header(), nullptr);
    ASSERT_EQ(callShort(proxy_, Op::ReceiveDataRequest, in, out), SOAP_OK);
    EXPECT_EQ(requestBody(1).find(kHeaderElement), std::string::npos);
}

// Records where the runtime would connect, and refuses: no traffic at all.
struct ConnectRecord {
    std::string endpoint, host;
    int port = 0;
    int calls = 0;
};
// The connect hook is a plain function with no access to a test's locals, so its findings go
// through this global. A test has to assign a fresh record before each call it wants to count.
ConnectRecord gConnect;

// Takes the place of the runtime's connect function through the proxy's fopen member. Null strings
// are stored as empty ones, because assigning a null pointer to a std::string is undefined.
SOAP_SOCKET refuseAndRecord(struct soap *soap, const char *endpoint, const char *host, int port) {
    gConnect.endpoint = endpoint ? endpoint : "";
    gConnect.host = host ? host : "";
    gConnect.port = port;
    ++gConnect.calls;
    // The invalid socket tells the runtime that connecting failed, and the error set here is the
    // code the test expects the proxy call to return.
    soap->error = SOAP_TCP_ERROR;
    return SOAP_INVALID_SOCKET;
}

// Each operation gets its own proxy, because the first call stores the default address in
// soap_endpoint. On a shared proxy the later operations would find an endpoint already set and
// would no longer show that they fill it in themselves.
TEST(ProxyEndpoint, DefaultEndpointWhenNoneIsSet) {
    for (Op op : kAllOps) {
        SCOPED_TRACE(opName(op));
        ActivationBindingProxy p(kLibraryMode);
        EXPECT_EQ(p.soap_endpoint, nullptr);
        p.fopen = refuseAndRecord;
        // Resetting the record makes the expected count of one apply to this operation alone.
        gConnect = ConnectRecord();
        OpOutput out;
        EXPECT_EQ(callShort(p, op, {}, out), SOAP_TCP_ERROR);
        ASSERT_NE(p.soap_endpoint, nullptr);
        EXPECT_STREQ(p.soap_endpoint,
                     "http://localhost:8888/corvane/services/ActivationService?wsdl");
        EXPECT_EQ(gConnect.calls, 1);
        // The three parts are checked separately since the runtime splits the address: host and
        // port go to the connect hook, while the path, including its query, stays in the proxy for
        // the request line.
        EXPECT_EQ(gConnect.host, "localhost");
        EXPECT_EQ(gConnect.port, 8888);
        EXPECT_EQ(std::string(p.path), "/corvane/services/ActivationService?wsdl");
    }
}

// An endpoint passed to one call replaces the stored one for the calls after it. The two servers
// answer with different texts, so the output shows which of them was reached.
TEST(ProxyEndpoint, ExplicitEndpointSticksForLaterCalls) {
    zeltest::LoopbackServer first, second;
    first.setDefault(ok11(responseElement(Op::Request, "<responseData>first</responseData>")));
    second.setDefault(ok11(responseElement(Op::Request, "<responseData>second</responseData>")));
    // Both strings are declared before the proxy and therefore outlive it. This is required
    // because soap_endpoint points into their buffers.
    const std::string firstUrl = first.url("/one");
    const std::string secondUrl = second.url("/two");

    ActivationBindingProxy p(kLibraryMode);
    p.soap_endpoint = firstUrl.c_str();
    OpOutput out;
    ASSERT_EQ(callShort(p, Op::Request, {}, out), SOAP_OK);
    EXPECT_EQ(out.text, "first");
    ASSERT_EQ(callOp(p, Op::Request, {}, out, secondUrl.c_str(), nullptr), SOAP_OK);
    EXPECT_EQ(out.text, "second");
    // The proxy keeps the pointer it was given, not a copy.
    EXPECT_EQ(p.soap_endpoint, secondUrl.c_str());
    // Every operation receives the same zelRequest answer here. Only the return code is checked,
    // since the aim is to see where the calls go and not what they read.
    for (Op op : kAllOps) {
        SCOPED_TRACE(opName(op));
        EXPECT_EQ(callShort(p, op, {}, out), SOAP_OK);
    }
    EXPECT_EQ(first.requestCount(), 1u);
    auto reqs = second.requests();
    // One call named the second endpoint explicitly and the seven operations in the loop followed
    // it, which gives 1 + 7 = 8.
    ASSERT_EQ(reqs.size(), 8u);
    for (const auto &r : reqs)
        EXPECT_EQ(r.rfind("POST /two HTTP/1.1\r\n", 0), 0u) << r.substr(0, 40);
}

// When no connection is made, no answer is read and the output is not cleared either. This differs
// from an answer that breaks off, after which the output is empty.
TEST(ProxyEndpoint, RefusedPortLeavesTheOutputAsItWas) {
    const std::string url =
        "http://127.0.0.1:" + std::to_string(zeltest::unusedLoopbackPort()) + "/x";
    for (Op op : kAllOps) {
        SCOPED_TRACE(opName(op));
        ActivationBindingProxy p(kLibraryMode);
        p.soap_endpoint = url.c_str();
        // Values that differ from the defaults in all three fields, so that clearing any of them
        // would show.
        OpOutput out{4242, true, "kept"};
        int rc = callShort(p, op, {}, out);
        EXPECT_NE(rc, SOAP_OK);
        EXPECT_EQ(rc, p.error);
        EXPECT_EQ(rc, SOAP_TCP_ERROR);
        EXPECT_EQ(out.handle, 4242u);
        EXPECT_TRUE(out.dummy);
        EXPECT_EQ(out.text, "kept");
    }
}

// The version member follows the latest answer: 2 after the SOAP 1.2 one, then 1 again. The second
// request is the telling one, as it is written while the proxy still holds 2 and must still match
// the SOAP 1.1 data file.
TEST_F(BindingTest, RequestsAfterASoap12AnswerAreWrittenAsSoap11) {
    server_.enqueue(
        {zeltest::httpResponse(200,
                               zeltest::soap12Envelope(responseElement(
                                   Op::Connect, "<connectionHandle>1001</connectionHandle>")),
                               "application/soap+xml; charset=utf-8")});
    server_.enqueue(
        {zeltest::httpResponse(200, zeltest::readDataFile("soap/request_block_true.response"))});
    server_.enqueue({zeltest::httpResponse(200, zeltest::readDataFile("soap/receive.response"))});

    OpOutput out;
    OpInput connect;
    connect.timeout = 0;
    ASSERT_EQ(callShort(proxy_, Op::Connect, connect, out), SOAP_OK);
    EXPECT_EQ(out.handle, 1001u);
    EXPECT_EQ(proxy_.version, 2);
    // The braces hold the timeout, the handle, the text and the block flag. They have to agree
    // with the data file that this request is compared with below.
    ASSERT_EQ(callShort(proxy_, Op::Request, {0, 1001, "hello world", true}, out), SOAP_OK);
    EXPECT_EQ(out.text, "echo:hello world");
    EXPECT_EQ(proxy_.version, 1);
    ASSERT_EQ(callShort(proxy_, Op::ReceiveDataRequest, {0, 0, "", false}, out), SOAP_OK);
    EXPECT_EQ(out.text, "ready");

    ASSERT_EQ(server_.requestCount(), 3u);
    EXPECT_EQ(requestBody(0), zeltest::readDataFile("soap/connect_zero_timeout.request"));
    EXPECT_EQ(requestBody(1), zeltest::readDataFile("soap/request_block_true.request"));
    EXPECT_EQ(requestBody(2), zeltest::readDataFile("soap/receive.request"));
}

// The second call proves that the reader consumed the chunked body up to its end. Bytes left on
// the kept connection would be taken for the start of the next answer.
TEST_F(BindingTest, ChunkedResponseIsReadAndTheConnectionKept) {
    const std::string env = zeltest::soap11Envelope(
        responseElement(Op::Request, "<responseData>in pieces</responseData>"));
    // Cut through the declaration, a tag and the text.
    std::vector<std::string> chunks = {env.substr(0, 10), env.substr(10, 150),
                                       env.substr(160, env.size() - 160 - 30),
                                       env.substr(env.size() - 30)};
    server_.enqueue({zeltest::chunkedHttpResponse(200, chunks)});
    server_.enqueue(ok11(responseElement(Op::Request, "<responseData>after</responseData>")));
    OpOutput out;
    ASSERT_EQ(callShort(proxy_, Op::Request, {}, out), SOAP_OK);
    EXPECT_EQ(out.text, "in pieces");
    ASSERT_EQ(callShort(proxy_, Op::Request, {}, out), SOAP_OK);
    EXPECT_EQ(out.text, "after");
    EXPECT_EQ(server_.connectionCount(), 1u);
}

struct CutCase {
    const char *name;
    bool chunked;
    double fraction; // share of the response bytes written before the close
};

TEST_F(BindingTest, ConnectionClosedInMidBodyIsAnErrorAndTheNextCallReconnects) {
    const std::string env =
        zeltest::soap11Envelope(responseElement(Op::Request, "<responseData>whole</responseData>"));
    const CutCase cases[] = {
        {"in the head", false, 0.05},
        {"early in the body", false, 0.3},
        {"late in the body", false, 0.95},
        {"chunked, in a chunk", true, 0.5},
        {"chunked, before the last chunk", true, 0.97},
    };
    // The cut answer arrives on the connection kept from the case before; its
    // close forces a new one for the next call.
    size_t connections = 1;
    for (const CutCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Both substr calls need an envelope of at least 200 bytes, since a start position past
        // the end throws. The two chunks together give the whole envelope.
        std::string bytes =
            c.chunked ? zeltest::chunkedHttpResponse(200, {env.substr(0, 200), env.substr(200)})
                      : zeltest::httpResponse(200, env);
        zeltest::CannedResponse cut{bytes};
        // The cast rounds down, so a response of 400 bytes with a fraction of 0.05 is cut after
        // 20. For the chunked cases the size includes the chunk framing, not just the envelope.
        cut.closeAfterBytes = static_cast<size_t>(bytes.size() * c.fraction);
        // Both answers are queued before the first call: the cut one is used by the failing call,
        // the complete one by the call after it.
        server_.enqueue(cut);
        server_.enqueue(ok11(responseElement(Op::Request, "<responseData>again</responseData>")));

        OpOutput out{0, false, "stale"};
        int rc = callShort(proxy_, Op::Request, {}, out);
        EXPECT_NE(rc, SOAP_OK);
        // Once the request has been sent the output is cleared, even if the answer ends within its
        // head, so the caller never sees the stale text.
        EXPECT_EQ(out.text, "");
        rc = callShort(proxy_, Op::Request, {}, out);
        EXPECT_EQ(rc, SOAP_OK);
        EXPECT_EQ(out.text, "again");
        // Each case adds one connection: the first starts on connection 1 and ends on 2, the fifth
        // ends on 6.
        ++connections;
        EXPECT_EQ(server_.connectionCount(), connections);
    }
}

// The first answer is followed by the server closing the connection, while the second announces
// the close in a Connection header. Neither may make the following call fail.
TEST_F(BindingTest, ServerClosingAfterAnAnswerMakesTheNextCallReconnect) {
    zeltest::CannedResponse closing =
        ok11(responseElement(Op::Request, "<responseData>one</responseData>"));
    closing.closeAfter = true;
    server_.enqueue(closing);
    server_.enqueue({zeltest::httpResponse(
        200,
        zeltest::soap11Envelope(responseElement(Op::Request, "<responseData>two</responseData>")),
        "text/xml; charset=utf-8", "Connection: close")});
    server_.enqueue(ok11(responseElement(Op::Request, "<responseData>three</responseData>")));
    server_.enqueue(ok11(responseElement(Op::Request, "<responseData>four</responseData>")));
    const char *expected[] = {"one", "two", "three", "four"};
    for (const char *e : expected) {
        SCOPED_TRACE(e);
        OpOutput out;
        ASSERT_EQ(callShort(proxy_, Op::Request, {}, out), SOAP_OK);
        EXPECT_EQ(out.text, e);
    }
    // One connection per closing answer, then the last two share one.
    EXPECT_EQ(server_.connectionCount(), 3u);
}

TEST_F(BindingTest, SlowAnswerIsWaitedFor) {
    zeltest::CannedResponse slow =
        ok11(responseElement(Op::Connect, "<connectionHandle>31</connectionHandle>"));
    // A receive timeout shorter than 200 ms in the proxy would make this call fail.
    slow.delayMs = 200;
    server_.enqueue(slow);
    OpOutput out;
    ASSERT_EQ(callShort(proxy_, Op::Connect, {}, out), SOAP_OK);
    EXPECT_EQ(out.handle, 31u);
}

// Two answers without XML: for the 404 the status itself becomes the result, and for the 200 with
// plain text it is enough that the call fails. The handle starts at 7 so that the clearing can be
// seen.
TEST_F(BindingTest, HttpErrorWithoutEnvelopeGivesTheStatus) {
    server_.enqueue({zeltest::httpResponse(404, "<html>no</html>", "text/html")});
    server_.enqueue({zeltest::httpResponse(200, "plain words", "text/plain")});
    OpOutput out{7, false, "stale"};
    EXPECT_EQ(callShort(proxy_, Op::Connect, {}, out), 404);
    EXPECT_EQ(out.handle, 0u);
    int rc = callShort(proxy_, Op::Connect, {}, out);
    EXPECT_NE(rc, SOAP_OK);
    EXPECT_EQ(out.handle, 0u);
}

TEST(ProxyHousekeeping, ResetCopyAndDestroy) {
    zeltest::LoopbackServer server;
    // The answer carries a header entry so that the proxy holds header data by the time destroy()
    // is called.
    server.setDefault({zeltest::httpResponse(
        200,
        zeltest::soap11Envelope(responseElement(Op::Request, "<responseData>kept</responseData>"),
                                "<x:h xmlns:x=\"urn:x\"/>"))});
    const std::string url = server.url("/a");
    ActivationBindingProxy p(kLibraryMode);
    // The single mode given to the constructor applies to both input and output.
    EXPECT_EQ(p.imode, kLibraryMode);
    EXPECT_EQ(p.omode, kLibraryMode);
    p.soap_endpoint = url.c_str();
    OpOutput out;
    ASSERT_EQ(callShort(p, Op::Request, {}, out), SOAP_OK);

    // The copy is allocated for the caller, who has to delete it. It does not take over the
    // endpoint, so it would need one of its own to reach this server.
    ActivationBindingProxy *dup = p.copy();
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->soap_endpoint, nullptr);
    delete dup;

    // Header and fault pointers obtained before this call must not be used after it.
    p.destroy();
    EXPECT_EQ(p.soap_header(), nullptr);
    EXPECT_EQ(p.soap_fault(), nullptr);

    p.reset();
    EXPECT_EQ(p.imode, 0);
    EXPECT_EQ(p.omode, 0);
    // With the endpoint gone the next call would go to the default address, which is why it is set
    // again below.
    EXPECT_EQ(p.soap_endpoint, nullptr);
    // Still usable after the reset.
    p.soap_endpoint = url.c_str();
    ASSERT_EQ(callShort(p, Op::Request, {}, out), SOAP_OK);
    EXPECT_EQ(out.text, "kept");
}

TEST(ProxyHousekeeping, ModeAndNamespaceTable) {
    ActivationBindingProxy p(kLibraryMode);
    EXPECT_EQ(p.mode & (SOAP_XML_STRICT | SOAP_XML_INDENT | SOAP_XML_CANONICAL), 0);
    EXPECT_NE(p.imode & SOAP_IO_KEEPALIVE, 0);
    EXPECT_NE(p.imode & SOAP_C_UTFSTRING, 0);

    struct Entry {
        const char *id, *ns, *in;
    };
    const Entry expected[] = {
        {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/",
         "http://www.w3.org/*/soap-envelope"},
        {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/",
         "http://www.w3.org/*/soap-encoding"},
        {"xsi", "http://www.w3.org/2001/XMLSchema-instance",
         "http://www.w3.org/*/XMLSchema-instance"},
        {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema"},
        {"zel2", "urn:", nullptr},
    };
    // The proxy's table and the runtime's default table are the same.
    const struct Namespace *tables[] = {p.namespaces, namespaces};
    for (const struct Namespace *t : tables) {
        ASSERT_NE(t, nullptr);
        size_t i = 0;
        // The table ends at the entry whose id is null. The assertion on the index keeps a longer
        // table from reading past the expected rows, and the comparison after the loop catches a
        // shorter one.
        for (; t[i].id; ++i) {
            SCOPED_TRACE(t[i].id);
            ASSERT_LT(i, std::size(expected));
            EXPECT_STREQ(t[i].id, expected[i].id);
            EXPECT_STREQ(t[i].ns, expected[i].ns);
            if (expected[i].in)
                EXPECT_STREQ(t[i].in, expected[i].in);
            else
                EXPECT_EQ(t[i].in, nullptr);
        }
        EXPECT_EQ(i, std::size(expected));
    }
}

// A plug-in that counts its removals, standing in for the transport.
const char kCountingPluginId[] = "zel-test-counting";
// Shared by the delete callback and the test, which has to zero it before each part.
int gPluginDeletes = 0;

void countingPluginDelete(struct soap *, struct soap_plugin *) {
    ++gPluginDeletes;
}

// Called by the runtime during registration to fill in the plug-in. The data pointer must not be
// null, or a successful lookup could not be told from a failed one.
int countingPluginCreate(struct soap *, struct soap_plugin *p, void *) {
    p->id = kCountingPluginId;
    p->data = &gPluginDeletes; // soap_lookup_plugin returns this
    p->fcopy = nullptr;
    p->fdelete = countingPluginDelete;
    return SOAP_OK;
}

TEST(ProxyHousekeeping, DestructionAndResetRemoveRegisteredPlugins) {
    // The inner block ends the first proxy's life, so the count after it comes from the
    // destructor.
    gPluginDeletes = 0;
    {
        ActivationBindingProxy p(kLibraryMode);
        ASSERT_EQ(soap_register_plugin_arg(&p, countingPluginCreate, nullptr), SOAP_OK);
        EXPECT_NE(soap_lookup_plugin(&p, kCountingPluginId), nullptr);
    }
    EXPECT_EQ(gPluginDeletes, 1);

    gPluginDeletes = 0;
    ActivationBindingProxy p(kLibraryMode);
    ASSERT_EQ(soap_register_plugin_arg(&p, countingPluginCreate, nullptr), SOAP_OK);
    // This proxy is still alive when the count is checked, so the one removal can only come from
    // reset(). The empty plug-in list then leaves the destructor nothing to delete a second time.
    p.reset();
    EXPECT_EQ(gPluginDeletes, 1);
    EXPECT_EQ(p.plugins, nullptr);
}

} // namespace
} // namespace zelsoaptest
