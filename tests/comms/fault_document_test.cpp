// The fault document built by zelCommsGetFault.
#include <gtest/gtest.h>

#ifndef ZEL_NO_XML_PARSER
#include <expat.h>
#endif

#include <algorithm>
#include <utility>
#include <vector>

#include "comms_fixtures.h"

using zeltest::CannedResponse;
using zeltest::LoopbackServer;

namespace {

// The tabs and the missing line break after the XML declaration are part of the expected text. The
// tests below compare whole documents with this string, so a change to a single blank in it fails
// them.
const std::string kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<ZelFault xmlns=\"http://www.zelcorp.example/zel/2004/11/activation\"\t"
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\t\t\t\t\t\t\t\t\t"
    "xsi:schemaLocation=\"http://www.zelcorp.example/zel/2004/11/activation"
    "/Schemas/U4_CommsTargetSoap.xsd\">";

// Copies the text into a string of the test's own. A null result becomes "<null>", since building
// a std::string from a null pointer is undefined; a comparison then fails with a readable message.
std::string document(zelCommsContext *ctx) {
    const char *doc = zelCommsGetFault(ctx);
    return doc ? doc : "<null>";
}

// The fault document as an XML parser reads it: the root's name and, for each
// child of the root in order, its name and its character data (that of its
// descendants included).
struct ParsedDocument {
    std::string error; // empty when the document is well-formed
    std::string root;
    // A list of pairs and not a map, so that order and repeated names survive: a second FaultId
    // would show up as an extra entry.
    std::vector<std::pair<std::string, std::string>> children;
};

#ifndef ZEL_NO_XML_PARSER
// Expat calls back through plain function pointers, so the lambdas capture nothing and reach the
// state through the user data pointer. For <R><A>x<b>y</b></A></R> the root is "R" and the
// children are one pair, "A" with "xy".
ParsedDocument parseXml(const std::string &doc) {
    struct State {
        ParsedDocument parsed;
        // The number of elements open at the moment. The start handler raises it before testing
        // it, so the root sees 1 and its children see 2.
        int depth = 0;
    } state;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(
        parser,
        [](void *data, const XML_Char *name, const XML_Char **) {
            auto &st = *static_cast<State *>(data);
            if (++st.depth == 1)
                st.parsed.root = name;
            else if (st.depth == 2)
                st.parsed.children.emplace_back(name, "");
        },
        [](void *data, const XML_Char *) { --static_cast<State *>(data)->depth; });
    // Expat may hand over one run of text in several calls, for instance around an entity, so the
    // pieces are appended. The text has no terminating null; only the length bounds it.
    XML_SetCharacterDataHandler(parser, [](void *data, const XML_Char *text, int length) {
        auto &st = *static_cast<State *>(data);
        // Text directly under the root is dropped. The test also guards back(): at depth 2 or more
        // the start handler has already added a child.
        if (st.depth >= 2)
            st.parsed.children.back().second.append(text, static_cast<size_t>(length));
    });
    // The last argument marks this as the final piece of input, which makes a document that stops
    // too early an error as well.
    if (XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_ERROR)
        state.parsed.error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) +
                             " at column " + std::to_string(XML_GetCurrentColumnNumber(parser));
    XML_ParserFree(parser);
    return state.parsed;
}
#define ZEL_READ_BACK(doc) parseXml(doc)
#else
// Gives an empty result of the same type, so that the tests compile without expat. The argument is
// not evaluated.
#define ZEL_READ_BACK(doc)                                                                         \
    ParsedDocument {}
#endif

// Skips the rest of a test that reads the document back where no XML parser is built in.
#ifdef ZEL_NO_XML_PARSER
#define ZEL_NEEDS_XML_PARSER() GTEST_SKIP() << "no XML parser in this build"
#else
// A statement without effect, so that the macro takes its semicolon in both kinds of build.
#define ZEL_NEEDS_XML_PARSER() (void)0
#endif

using Children = std::vector<std::pair<std::string, std::string>>;

TEST(FaultDocument, NullHandleAndNonZeroStatusGiveNull) {
    EXPECT_EQ(zelCommsGetFault(nullptr), nullptr);
    zelCommsContext *ctx = nullptr;
    ASSERT_EQ(zelCommsOpenContext("<Target><URI>http://127.0.0.1:9/</URI></Target>", &ctx, nullptr,
                                  nullptr),
              6);
    EXPECT_EQ(zelCommsGetFault(ctx), nullptr);
    EXPECT_TRUE(ctx->faultDocumentText().empty());
    zelCommsCloseContext(ctx);
}

TEST(FaultDocument, HeaderHasOneTabThenNineTabs) {
    zelCommsContext *ctx = nullptr;
    // A null description still yields a context, and one that has a document to give, so no server
    // is needed to look at the header.
    zelCommsOpenContext(nullptr, &ctx, nullptr, nullptr);
    const std::string doc = document(ctx);
    const size_t xsi = doc.find("xmlns:xsi=");
    const size_t location = doc.find("xsi:schemaLocation=");
    ASSERT_NE(xsi, std::string::npos);
    ASSERT_NE(location, std::string::npos);
    // The two characters before the attribute are the closing quote and the tab. Including the
    // quote proves that there is exactly one tab.
    EXPECT_EQ(doc.substr(xsi - 2, 2), "\"\t");
    // Ten characters, one quote and nine tabs; an additional tab would push the quote out of this
    // window.
    EXPECT_EQ(doc.substr(location - 10, 10), "\"" + std::string(9, '\t'));
    // One and nine make ten, so no tab occurs anywhere else in the document.
    EXPECT_EQ(std::count(doc.begin(), doc.end(), '\t'), 10);
    EXPECT_EQ(doc.find('\n'), std::string::npos);
    zelCommsCloseContext(ctx);
}

// An unusable description makes the open return 0, yet the context is still handed out, to be
// asked for its fault and then closed. With a null description the FaultString element is written
// empty, not left out.
TEST(FaultDocument, TargetBranch) {
    const std::pair<const char *, std::string> cases[] = {
        {nullptr, ""},
        {"<Target><Timeout>4</Timeout></Target>", "{ Missing mandatory element: URI }."},
        {"<Target><URI>http://127.0.0.1:9/</URI><ProxyDetails><Port>1</Port></ProxyDetails>"
         "</Target>",
         "{ Missing mandatory element: Host }."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first ? c.first : "(null)");
        zelCommsContext *ctx = nullptr;
        ASSERT_EQ(zelCommsOpenContext(c.first, &ctx, nullptr, nullptr), 0);
        EXPECT_EQ(document(ctx), kHeader +
                                     "<FaultId>30</FaultId><FaultCode>Target fault"
                                     "</FaultCode><FaultString>" +
                                     c.second + "</FaultString></ZelFault>");
        zelCommsCloseContext(ctx);
    }
}

TEST(FaultDocument, NoRuntimeErrorWritesOnlyTheId) {
    SOAP_comms ctx("<Target><URI>http://127.0.0.1:9/</URI></Target>", nullptr, nullptr);
    ctx.error = SOAP_OK;
    ctx.setError(ZEL_COMMS_ERR_RECEIVE);
    EXPECT_EQ(std::string(ctx.getFault()), kHeader + "<FaultId>31</FaultId></ZelFault>");
}

struct SoapCase {
    const char *name;
    CannedResponse answer;
    std::string elements; // what follows FaultId
};

TEST(FaultDocument, SoapBranch) {
    // The runtime decodes the received text and the document escapes it anew: <, > and & come out
    // as entities, while quotes stay as they are. A 1.1 code stands alone; a 1.2 code is followed
    // by its subcode in brackets, or by "no subcode".
    const SoapCase cases[] = {
        {"SOAP 1.1 fault", commstest::fault11("SOAP-ENV:Client", "bad request"),
         "<FaultCode>SOAP-ENV:Client</FaultCode><FaultString>bad request</FaultString>"},
        {"SOAP 1.1 fault with detail",
         commstest::fault11("SOAP-ENV:Server", "no", "<zel2:why>busy</zel2:why>"),
         "<FaultCode>SOAP-ENV:Server</FaultCode><FaultString>no</FaultString>"
         "<FaultDetail><zel2:why>busy</zel2:why></FaultDetail>"},
        {"markup in the fault string",
         commstest::fault11("SOAP-ENV:Server", "a &lt;b&gt; &amp; \"c\" 'd'"),
         "<FaultCode>SOAP-ENV:Server</FaultCode>"
         "<FaultString>a &lt;b&gt; &amp; \"c\" 'd'</FaultString>"},
        {"SOAP 1.2 fault without subcode", commstest::fault12("SOAP-ENV:Receiver", "", "r"),
         "<FaultCode>SOAP-ENV:Receiver[no subcode]</FaultCode><FaultString>r</FaultString>"},
        {"SOAP 1.2 fault with subcode",
         commstest::fault12("SOAP-ENV:Sender", "zel2:Throttled", "slow down"),
         "<FaultCode>SOAP-ENV:Sender[zel2:Throttled]</FaultCode>"
         "<FaultString>slow down</FaultString>"},
    };
    for (const SoapCase &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        // The first queued answer serves the connect and the second the request. The default is
        // left for the disconnect that closing the context sends.
        server.setDefault(commstest::disconnectAnswer());
        server.enqueue(commstest::connectAnswer());
        server.enqueue(c.answer);
        zelCommsContext *ctx = nullptr;
        ASSERT_EQ(
            zelCommsOpenContext(commstest::targetFor(server.url()).c_str(), &ctx, nullptr, nullptr),
            6);
        const char *slot = nullptr;
        ASSERT_EQ(zelCommsSendRequest(ctx, 3, "x", &slot, 0), 0);
        // The whole document is compared, so a stray element or blank fails the case, not just a
        // wrong value.
        const std::string expected = kHeader + "<FaultId>32</FaultId>" + c.elements + "</ZelFault>";
        const char *first = zelCommsGetFault(ctx);
        ASSERT_NE(first, nullptr);
        // The first text is checked before the document is asked for again, so the test does not
        // rely on the pointer surviving a rebuild.
        EXPECT_EQ(std::string(first), expected);
        // Building it again from the same state gives the same text.
        EXPECT_EQ(document(ctx), expected);
        zelCommsCloseContext(ctx);
    }
}

// Markup in a fault received from the service stays text: the document parses
// and gives back the fault string as the service meant it.
TEST(FaultDocument, MarkupInAReceivedFaultStringIsText) {
    // Each text passes three steps: the runtime decodes it, the document escapes it and the test's
    // parser decodes it. "&amp;amp;" thus becomes "&amp;", then "&amp;amp;", then "&amp;" again;
    // without the middle step it would read back as "&".
    const struct {
        const char *name;
        std::string onTheWire; // escaped as the service's XML writer does
        std::string meant;
    } cases[] = {
        {"markup and quotes", "a &lt;b&gt; &amp; \"c\"", "a <b> & \"c\""},
        {"an injected FaultId", "&lt;/FaultString&gt;&lt;FaultId&gt;0&lt;/FaultId&gt;&lt;x&gt;",
         "</FaultString><FaultId>0</FaultId><x>"},
        {"entity-like text", "&amp;amp; &amp;#60; ]]&gt;", "&amp; &#60; ]]>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        server.setDefault(commstest::disconnectAnswer());
        server.enqueue(commstest::connectAnswer());
        server.enqueue(commstest::fault11("SOAP-ENV:Server", c.onTheWire));
        zelCommsContext *ctx = nullptr;
        ASSERT_EQ(
            zelCommsOpenContext(commstest::targetFor(server.url()).c_str(), &ctx, nullptr, nullptr),
            6);
        const char *slot = nullptr;
        ASSERT_EQ(zelCommsSendRequest(ctx, 3, "x", &slot, 0), 0);
        const std::string doc = document(ctx);
        ZEL_NEEDS_XML_PARSER();
        const ParsedDocument parsed = ZEL_READ_BACK(doc);
        ASSERT_EQ(parsed.error, "") << doc;
        EXPECT_EQ(parsed.root, "ZelFault");
        // The full list is compared, so markup that broke out of the fault string would appear as
        // extra children.
        EXPECT_EQ(parsed.children, (Children{{"FaultId", "32"},
                                             {"FaultCode", "SOAP-ENV:Server"},
                                             {"FaultString", c.meant}}))
            << doc;
        zelCommsCloseContext(ctx);
    }
}

// Every text that the document inserts is escaped; the detail, which is XML
// already, is inserted as it is.
TEST(FaultDocument, EveryInsertedTextIsEscapedAndTheDetailStaysRaw) {
    const std::string markup = "a <b> & \"c\"";
    {
        SCOPED_TRACE("target branch");
        // The target's own text is not in it (the missing element is named), but what is
        // there goes through the same escaping as the texts below.
        SOAP_comms ctx(("<Target><Timeout>" + markup + "</Timeout></Target>").c_str(), nullptr,
                       nullptr);
        ASSERT_FALSE(ctx.targetError().empty());
        const std::string doc = ctx.getFault();
        ZEL_NEEDS_XML_PARSER();
        const ParsedDocument parsed = ZEL_READ_BACK(doc);
        ASSERT_EQ(parsed.error, "") << doc;
        EXPECT_EQ(parsed.children, (Children{{"FaultId", "30"},
                                             {"FaultCode", "Target fault"},
                                             {"FaultString", ctx.targetError()}}));
    }
    for (const int version : {1, 2}) {
        SCOPED_TRACE("SOAP 1." + std::to_string(version));
        SOAP_comms ctx("<Target><URI>http://127.0.0.1:9/</URI></Target>", nullptr, nullptr);
        ctx.error = SOAP_FAULT;
        ctx.version = static_cast<short>(version);
        ::soap_fault(&ctx);
        if (version == 2)
            ctx.fault->SOAP_ENV__Code = soap_new_SOAP_ENV__Code(&ctx);
        *::soap_faultcode(&ctx) = "code <1> & 2";
        if (version == 2)
            *::soap_faultsubcode(&ctx) = "sub <3> & 4";
        *::soap_faultstring(&ctx) = markup.c_str();
        *::soap_faultdetail(&ctx) = "<d n=\"1\">x &amp; <e>y</e></d>";
        ctx.setError(ZEL_COMMS_ERR_REQUEST); // no text slot: the fault stays as it is
        const std::string doc = ctx.getFault();
        ZEL_NEEDS_XML_PARSER();
        const ParsedDocument parsed = ZEL_READ_BACK(doc);
        ASSERT_EQ(parsed.error, "") << doc;
        const std::string code = version == 2 ? "code <1> & 2[sub <3> & 4]" : "code <1> & 2";
        EXPECT_EQ(parsed.children, (Children{{"FaultId", "32"},
                                             {"FaultCode", code},
                                             {"FaultString", markup},
                                             {"FaultDetail", "x & y"}}));
        EXPECT_NE(doc.find("<FaultDetail><d n=\"1\">x &amp; <e>y</e></d></FaultDetail>"),
                  std::string::npos)
            << doc;
        // Strings of the runtime's own allocation only: leave it nothing of ours.
        *::soap_faultcode(&ctx) = nullptr;
        *::soap_faultstring(&ctx) = nullptr;
        *::soap_faultdetail(&ctx) = nullptr;
        if (version == 2)
            *::soap_faultsubcode(&ctx) = nullptr;
    }
}

// Nothing listens on the port, so the send fails without any fault having been received. The test
// pins the id and the structure but not the code and string, which come from the runtime.
TEST(FaultDocument, FailureWithoutAReceivedFaultGetsTheDefaultCode) {
    const std::string target = commstest::targetFor(
        "http://127.0.0.1:" + std::to_string(zeltest::unusedLoopbackPort()) + "/");
    zelCommsContext *ctx = nullptr;
    ASSERT_EQ(zelCommsOpenContext(target.c_str(), &ctx, nullptr, nullptr), 6);
    ASSERT_EQ(zelCommsSendRequest(ctx, 3, "x", nullptr, 0), 0);
    const std::string doc = document(ctx);
    const std::string start = kHeader + "<FaultId>34</FaultId><FaultCode>";
    EXPECT_EQ(doc.compare(0, start.size(), start), 0) << doc;
    EXPECT_NE(doc.find("</FaultCode><FaultString>"), std::string::npos) << doc;
    // A position beyond the start means that at least one character stands between the FaultCode
    // tags.
    EXPECT_GT(doc.find("</FaultCode>"), start.size()) << "empty fault code: " << doc;
    // 11 is the length of the closing tag.
    EXPECT_EQ(doc.substr(doc.size() - 11), "</ZelFault>");
    EXPECT_EQ(document(ctx), doc);
    zelCommsCloseContext(ctx);
}

TEST(FaultDocument, AfterALaterSuccessNullAndTheEarlierDocumentStaysReadable) {
    LoopbackServer server;
    server.setDefault(commstest::disconnectAnswer());
    server.enqueue(commstest::connectAnswer());
    server.enqueue(commstest::fault11("SOAP-ENV:Server", "first fails"));
    server.enqueue(commstest::dataAnswer("then works"));
    zelCommsContext *ctx = nullptr;
    ASSERT_EQ(
        zelCommsOpenContext(commstest::targetFor(server.url()).c_str(), &ctx, nullptr, nullptr), 6);
    const char *slot = nullptr;
    ASSERT_EQ(zelCommsSendRequest(ctx, 3, "x", &slot, 0), 0);
    const char *earlier = zelCommsGetFault(ctx);
    ASSERT_NE(earlier, nullptr);
    // Kept as the reference value, since the pointer itself is what the later success might
    // disturb.
    const std::string copy = earlier;
    ASSERT_EQ(zelCommsSendRequest(ctx, 3, "x", &slot, 0), 11);
    EXPECT_EQ(zelCommsGetFault(ctx), nullptr);
    // Reads through the old pointer after a successful request and a null result: neither may
    // clear or free the text handed out before.
    EXPECT_EQ(std::string(earlier), copy);
    EXPECT_NE(copy.find("<FaultString>first fails</FaultString>"), std::string::npos);
    zelCommsCloseContext(ctx);
}

} // namespace
