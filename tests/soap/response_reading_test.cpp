// What the binding accepts and rejects when it reads a response.
#include "binding_support.h"

namespace zelsoaptest {
namespace {

// Chooses the envelope that wraps a case and also the version number the proxy must report
// afterwards. The version matters to some cases beyond the wrapping: references through href are
// followed in SOAP 1.1 only.
enum class Env { Soap11, Soap12 };

// One canned answer together with all that the call must make of it. A case contains only the
// inner parts of the message, and the test builds the envelope and the HTTP response around them.
struct ReadCase {
    const char *name;
    // Decides which child is looked for in the answer: connectionHandle for Connect, dummy for
    // Disconnect and responseData for the others used here.
    Op op;
    Env env;
    // Inserted as it stands, so it has to be well-formed with the envelope around it. The prefixes
    // zel2, xsi, xsd and SOAP-ENV are used without a declaration and rely on the envelope for it,
    // while others such as q or x are declared in the case itself.
    std::string body;   // content of the Body
    // Since an empty string means no Header at all, the case for an empty Header uses an XML
    // comment as its content. Entries with mustUnderstand "1" or "true" make the call fail, while
    // "0" or an actor other than the reader lets them be skipped.
    std::string header; // content of a Header; empty: no Header
    // Compared with both the return value and the proxy's error member, so the two must agree.
    int rc;             // expected result of the call
    // A failing case has to list the defaults here, even where the answer contained a readable
    // value before or after the part that caused the failure.
    OpOutput expected;  // expected output (after a failure: the cleared output)
};

// Makes the framework show the case name in its messages, as the struct has no printable form of
// its own.
std::ostream &operator<<(std::ostream &os, const ReadCase &c) {
    return os << c.name;
}

const char kXsiNs[] = "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";

// Expected output for the operations that return text, with the other two fields at their
// defaults. Passing an empty string also describes the cleared output after a failure, so the
// result code is what tells a missing responseData (SOAP_OK) from an unresolved reference
// (SOAP_MISSING_ID).
OpOutput text(const std::string &s) {
    return {0, false, s};
}
// Expected output for Connect, where 0 stands for both a missing handle and a failed call. The
// accepted range ends at 18446744073709551615; one more is a SOAP_TYPE error and does not wrap to
// 0. A declared type has to be one of the unsigned or non-negative ones: xsd:int and xsd:long are
// refused even for the value 5, which would fit.
OpOutput handle(ULONG64 h) {
    return {h, false, ""};
}
// Expected output for Disconnect. Only true, false, 1 and 0 are read as booleans, and case
// matters: TRUE and yes give SOAP_TYPE. An element that is present but empty gives SOAP_EMPTY,
// whereas a missing one is accepted and leaves false.
OpOutput dummy(bool d) {
    return {0, d, ""};
}

// Each row is name, operation, envelope, body, header, result and output. Neighbouring rows often
// differ in one detail, and that detail is what they test. A reference such as href="#r1" takes
// its value from the element with id="r1", wherever that stands in the Body, and its type may be
// left out. Without such an element the SOAP 1.1 call fails, while the SOAP 1.2 row succeeds with
// empty text because the attribute has no meaning there. A new row needs a name made of letters,
// digits or underscores that no other row has.
const ReadCase kCases[] = {
    // The response element's name and namespace are not looked at.
    {"OtherElementName", Op::Request, Env::Soap11,
     "<zel2:somethingElse><responseData>x</responseData></zel2:somethingElse>", "", SOAP_OK,
     text("x")},
    {"OtherNamespace", Op::Connect, Env::Soap11,
     "<o:zelConnectResponse xmlns:o=\"urn:other\"><connectionHandle>12</connectionHandle>"
     "</o:zelConnectResponse>",
     "", SOAP_OK, handle(12)},
    {"UnqualifiedResponseElement", Op::ReceiveDataRequest, Env::Soap11,
     "<Answer><responseData>y</responseData></Answer>", "", SOAP_OK, text("y")},
    {"XsiTypeOnResponseElementIgnored", Op::Request, Env::Soap11,
     "<zel2:zelRequestResponse xsi:type=\"xsd:string\"><responseData>t</responseData>"
     "</zel2:zelRequestResponse>",
     "", SOAP_OK, text("t")},

    // Missing children and empty response elements give the defaults.
    {"MissingResponseData", Op::Request, Env::Soap11,
     "<zel2:zelRequestResponse></zel2:zelRequestResponse>", "", SOAP_OK, text("")},
    {"EmptyFormResponseElement", Op::ActivateRequest, Env::Soap11,
     "<zel2:zelActivateRequestResponse/>", "", SOAP_OK, text("")},
    {"MissingConnectionHandle", Op::Connect, Env::Soap11, "<zel2:zelConnectResponse/>", "", SOAP_OK,
     handle(0)},
    {"MissingDummy", Op::Disconnect, Env::Soap11,
     "<zel2:zelDisconnectResponse><other>1</other></zel2:zelDisconnectResponse>", "", SOAP_OK,
     dummy(false)},

    // Children are matched by local name whatever their prefix.
    {"ChildWithServicePrefix", Op::Request, Env::Soap11,
     "<zel2:zelRequestResponse><zel2:responseData>p</zel2:responseData></zel2:zelRequestResponse>",
     "", SOAP_OK, text("p")},
    {"ChildWithForeignPrefix", Op::ReturnRequest, Env::Soap11,
     "<zel2:zelReturnRequestResponse><q:responseData xmlns:q=\"urn:q\">f</q:responseData>"
     "</zel2:zelReturnRequestResponse>",
     "", SOAP_OK, text("f")},
    {"ChildInDefaultNamespace", Op::RepairRequest, Env::Soap11,
     "<zel2:zelRepairRequestResponse><responseData xmlns=\"urn:d\">d</responseData>"
     "</zel2:zelRepairRequestResponse>",
     "", SOAP_OK, text("d")},
    {"HandleWithPrefix", Op::Connect, Env::Soap11,
     "<zel2:zelConnectResponse><n:connectionHandle xmlns:n=\"urn:n\">77</n:connectionHandle>"
     "</zel2:zelConnectResponse>",
     "", SOAP_OK, handle(77)},
    {"DummyWithPrefix", Op::Disconnect, Env::Soap12,
     "<zel2:zelDisconnectResponse><zel2:dummy>true</zel2:dummy></zel2:zelDisconnectResponse>", "",
     SOAP_OK, dummy(true)},

    // Unexpected and repeated children are skipped; the first occurrence counts.
    {"UnexpectedChildSkipped", Op::Request, Env::Soap11,
     "<zel2:zelRequestResponse><extra a=\"1\"><deep>z<deeper/></deep></extra>"
     "<responseData>kept</responseData><more/></zel2:zelRequestResponse>",
     "", SOAP_OK, text("kept")},
    {"RepeatedChildFirstKept", Op::Request, Env::Soap11,
     "<zel2:zelRequestResponse><responseData>first</responseData>"
     "<responseData>second</responseData></zel2:zelRequestResponse>",
     "", SOAP_OK, text("first")},
    {"ChildInEnvelopeNamespaceRejected", Op::Request, Env::Soap11,
     "<zel2:zelRequestResponse><SOAP-ENV:extra>e</SOAP-ENV:extra>"
     "<responseData>r</responseData></zel2:zelRequestResponse>",
     "", SOAP_TAG_MISMATCH, text("")},
    {"MustUnderstandChildRejected", Op::Request, Env::Soap11,
     "<zel2:zelRequestResponse><x:must xmlns:x=\"urn:x\" SOAP-ENV:mustUnderstand=\"1\">m</x:must>"
     "<responseData>r</responseData></zel2:zelRequestResponse>",
     "", SOAP_MUSTUNDERSTAND, text("")},

    // Header entries.
    {"HeaderEntrySkipped", Op::Request, Env::Soap11,
     "<zel2:zelRequestResponse><responseData>h</responseData></zel2:zelRequestResponse>",
     "<x:info xmlns:x=\"urn:x\">i</x:info>", SOAP_OK, text("h")},
    {"HeaderMustUnderstand", Op::Request, Env::Soap11,
     "<zel2:zelRequestResponse><responseData>h</responseData></zel2:zelRequestResponse>",
     "<x:info xmlns:x=\"urn:x\" SOAP-ENV:mustUnderstand=\"1\">i</x:info>", SOAP_MUSTUNDERSTAND,
     text("")},
    {"HeaderMustUnderstandTrue", Op::Connect, Env::Soap12,
     "<zel2:zelConnectResponse><connectionHandle>3</connectionHandle></zel2:zelConnectResponse>",
     "<x:info xmlns:x=\"urn:x\" SOAP-ENV:mustUnderstand=\"true\">i</x:info>", SOAP_MUSTUNDERSTAND,
     handle(0)},
    {"HeaderMustUnderstandZero", Op::Connect, Env::Soap11,
     "<zel2:zelConnectResponse><connectionHandle>3</connectionHandle></zel2:zelConnectResponse>",
     "<x:info xmlns:x=\"urn:x\" SOAP-ENV:mustUnderstand=\"0\">i</x:info>", SOAP_OK, handle(3)},

    {"HeaderMustUnderstandForAnotherActor", Op::Request, Env::Soap11,
     "<zel2:zelRequestResponse><responseData>h</responseData></zel2:zelRequestResponse>",
     "<x:info xmlns:x=\"urn:x\" SOAP-ENV:mustUnderstand=\"1\" "
     "SOAP-ENV:actor=\"urn:someone-else\">i</x:info>",
     SOAP_OK, text("h")},
    {"EmptyHeader", Op::Request, Env::Soap11,
     "<zel2:zelRequestResponse><responseData>e</responseData></zel2:zelRequestResponse>",
     "<!-- nothing -->", SOAP_OK, text("e")},

    // SOAP 1.2 envelopes read like SOAP 1.1 ones.
    {"Soap12Response", Op::Request, Env::Soap12,
     "<zel2:zelRequestResponse><responseData>v2</responseData></zel2:zelRequestResponse>", "",
     SOAP_OK, text("v2")},
    {"Soap12Handle", Op::Connect, Env::Soap12,
     "<zel2:zelConnectResponse><connectionHandle>18446744073709551615</connectionHandle>"
     "</zel2:zelConnectResponse>",
     "", SOAP_OK, handle(18446744073709551615ULL)},
    {"Soap12TrailingElementsSkipped", Op::Request, Env::Soap12,
     "<zel2:zelRequestResponse><responseData>v</responseData></zel2:zelRequestResponse>"
     "<after id=\"a\">x</after><more/>",
     "", SOAP_OK, text("v")},

    // Multi-reference values (SOAP 1.1).
    {"HrefToTypedElement", Op::Request, Env::Soap11,
     "<zel2:zelRequestResponse><responseData href=\"#r1\"/></zel2:zelRequestResponse>"
     "<value id=\"r1\" xsi:type=\"xsd:string\">by reference</value>",
     "", SOAP_OK, text("by reference")},
    {"HrefToUntypedElement", Op::Request, Env::Soap11,
     "<zel2:zelRequestResponse><responseData href=\"#r1\"/></zel2:zelRequestResponse>"
     "<value id=\"r1\">untyped &amp; referenced</value>",
     "", SOAP_OK, text("untyped & referenced")},
    {"HrefHandle", Op::Connect, Env::Soap11,
     "<zel2:zelConnectResponse><connectionHandle href=\"#h\"/></zel2:zelConnectResponse>"
     "<multiRef id=\"h\">4711</multiRef>",
     "", SOAP_OK, handle(4711)},
    {"HrefWithUnknownElementsAround", Op::ReceiveDataRequest, Env::Soap11,
     "<zel2:zelReceiveDataRequestResponse><responseData href=\"#d\"/>"
     "</zel2:zelReceiveDataRequestResponse><junk>j</junk><multiRef id=\"d\">ref</multiRef>",
     "", SOAP_OK, text("ref")},

    {"HrefToElementInsideTheResponse", Op::Request, Env::Soap11,
     "<zel2:zelRequestResponse><responseData href=\"#in\"/><inner id=\"in\">inside</inner>"
     "</zel2:zelRequestResponse>",
     "", SOAP_OK, text("inside")},

    {"UnresolvedHref", Op::Request, Env::Soap11,
     "<zel2:zelRequestResponse><responseData href=\"#missing\"/></zel2:zelRequestResponse>", "",
     SOAP_MISSING_ID, text("")},
    // SOAP 1.2 has no href and skips what follows the response element.
    {"Soap12HrefNotFollowed", Op::Request, Env::Soap12,
     "<zel2:zelRequestResponse><responseData href=\"#r\"/></zel2:zelRequestResponse>"
     "<v id=\"r\">x</v>",
     "", SOAP_OK, text("")},
    // A fault after the response element (SOAP 1.1) is read as the answer.
    {"FaultAfterResponseElement", Op::Request, Env::Soap11,
     "<zel2:zelRequestResponse><responseData>a</responseData></zel2:zelRequestResponse>"
     "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>late</faultstring>"
     "</SOAP-ENV:Fault>",
     "", SOAP_SVR_FAULT, text("")},

    // Booleans.
    {"DummyTrue", Op::Disconnect, Env::Soap11,
     "<zel2:zelDisconnectResponse><dummy>true</dummy></zel2:zelDisconnectResponse>", "", SOAP_OK,
     dummy(true)},
    {"DummyOne", Op::Disconnect, Env::Soap11,
     "<zel2:zelDisconnectResponse><dummy>1</dummy></zel2:zelDisconnectResponse>", "", SOAP_OK,
     dummy(true)},
    {"DummyFalse", Op::Disconnect, Env::Soap11,
     "<zel2:zelDisconnectResponse><dummy>false</dummy></zel2:zelDisconnectResponse>", "", SOAP_OK,
     dummy(false)},
    {"DummyZero", Op::Disconnect, Env::Soap11,
     "<zel2:zelDisconnectResponse><dummy>0</dummy></zel2:zelDisconnectResponse>", "", SOAP_OK,
     dummy(false)},
    {"DummyEmpty", Op::Disconnect, Env::Soap11,
     "<zel2:zelDisconnectResponse><dummy></dummy></zel2:zelDisconnectResponse>", "", SOAP_EMPTY,
     dummy(false)},
    {"DummyEmptyForm", Op::Disconnect, Env::Soap11,
     "<zel2:zelDisconnectResponse><dummy/></zel2:zelDisconnectResponse>", "", SOAP_EMPTY,
     dummy(false)},
    {"DummyOtherWord", Op::Disconnect, Env::Soap11,
     "<zel2:zelDisconnectResponse><dummy>yes</dummy></zel2:zelDisconnectResponse>", "", SOAP_TYPE,
     dummy(false)},
    {"DummyTypedBoolean", Op::Disconnect, Env::Soap11,
     "<zel2:zelDisconnectResponse><dummy xsi:type=\"xsd:boolean\">1</dummy>"
     "</zel2:zelDisconnectResponse>",
     "", SOAP_OK, dummy(true)},
    {"DummyTypedString", Op::Disconnect, Env::Soap11,
     "<zel2:zelDisconnectResponse><dummy xsi:type=\"xsd:string\">true</dummy>"
     "</zel2:zelDisconnectResponse>",
     "", SOAP_TYPE, dummy(false)},

    // Integers and their types.
    {"HandleTypedUnsignedInt", Op::Connect, Env::Soap11,
     "<zel2:zelConnectResponse><connectionHandle xsi:type=\"xsd:unsignedInt\">5</connectionHandle>"
     "</zel2:zelConnectResponse>",
     "", SOAP_OK, handle(5)},
    {"HandleTypedUnsignedLong", Op::Connect, Env::Soap11,
     "<zel2:zelConnectResponse><connectionHandle xsi:type=\"xsd:unsignedLong\">6</connectionHandle>"
     "</zel2:zelConnectResponse>",
     "", SOAP_OK, handle(6)},
    {"HandleTypedUnsignedShort", Op::Connect, Env::Soap11,
     "<zel2:zelConnectResponse><connectionHandle xsi:type=\"xsd:unsignedShort\">7"
     "</connectionHandle></zel2:zelConnectResponse>",
     "", SOAP_OK, handle(7)},
    {"HandleTypedUnsignedByte", Op::Connect, Env::Soap11,
     "<zel2:zelConnectResponse><connectionHandle xsi:type=\"xsd:unsignedByte\">8"
     "</connectionHandle></zel2:zelConnectResponse>",
     "", SOAP_OK, handle(8)},
    {"HandleTypedPositiveInteger", Op::Connect, Env::Soap11,
     "<zel2:zelConnectResponse><connectionHandle xsi:type=\"xsd:positiveInteger\">9"
     "</connectionHandle></zel2:zelConnectResponse>",
     "", SOAP_OK, handle(9)},
    {"HandleTypedNonNegativeInteger", Op::Connect, Env::Soap11,
     "<zel2:zelConnectResponse><connectionHandle xsi:type=\"xsd:nonNegativeInteger\">10"
     "</connectionHandle></zel2:zelConnectResponse>",
     "", SOAP_OK, handle(10)},
    {"HandleTypedString", Op::Connect, Env::Soap11,
     "<zel2:zelConnectResponse><connectionHandle xsi:type=\"xsd:string\">5</connectionHandle>"
     "</zel2:zelConnectResponse>",
     "", SOAP_TYPE, handle(0)},
    {"HandleTypedInt", Op::Connect, Env::Soap11,
     "<zel2:zelConnectResponse><connectionHandle xsi:type=\"xsd:int\">5</connectionHandle>"
     "</zel2:zelConnectResponse>",
     "", SOAP_TYPE, handle(0)},
    {"HandleNotANumber", Op::Connect, Env::Soap11,
     "<zel2:zelConnectResponse><connectionHandle>12ab</connectionHandle></zel2:zelConnectResponse>",
     "", SOAP_TYPE, handle(0)},
    {"HandleTooLarge", Op::Connect, Env::Soap11,
     "<zel2:zelConnectResponse><connectionHandle>18446744073709551616</connectionHandle>"
     "</zel2:zelConnectResponse>",
     "", SOAP_TYPE, handle(0)},

    {"HandleNegative", Op::Connect, Env::Soap11,
     "<zel2:zelConnectResponse><connectionHandle>-1</connectionHandle></zel2:zelConnectResponse>",
     "", SOAP_TYPE, handle(0)},
    {"HandleHexadecimal", Op::Connect, Env::Soap11,
     "<zel2:zelConnectResponse><connectionHandle>0x10</connectionHandle></zel2:zelConnectResponse>",
     "", SOAP_TYPE, handle(0)},
    {"HandleLeadingZeros", Op::Connect, Env::Soap11,
     "<zel2:zelConnectResponse><connectionHandle>007</connectionHandle></zel2:zelConnectResponse>",
     "", SOAP_OK, handle(7)},
    {"HandleTypedLong", Op::Connect, Env::Soap11,
     "<zel2:zelConnectResponse><connectionHandle xsi:type=\"xsd:long\">5</connectionHandle>"
     "</zel2:zelConnectResponse>",
     "", SOAP_TYPE, handle(0)},
    // Only the local name of the type counts.
    {"HandleTypeUnderAnyPrefix", Op::Connect, Env::Soap11,
     "<zel2:zelConnectResponse><connectionHandle xmlns:t=\"urn:t\" xsi:type=\"t:unsignedInt\">5"
     "</connectionHandle></zel2:zelConnectResponse>",
     "", SOAP_OK, handle(5)},
    // The runtime reports an empty integer as empty rather than as a type error.
    {"HandleEmpty", Op::Connect, Env::Soap11,
     "<zel2:zelConnectResponse><connectionHandle></connectionHandle></zel2:zelConnectResponse>", "",
     SOAP_EMPTY, handle(0)},
    {"DummyUpperCase", Op::Disconnect, Env::Soap11,
     "<zel2:zelDisconnectResponse><dummy>TRUE</dummy></zel2:zelDisconnectResponse>", "", SOAP_TYPE,
     dummy(false)},

    // Strings.
    {"StringTypeNotLookedAt", Op::Request, Env::Soap11,
     "<zel2:zelRequestResponse><responseData xsi:type=\"xsd:int\">not a number</responseData>"
     "</zel2:zelRequestResponse>",
     "", SOAP_OK, text("not a number")},
    {"StringNil", Op::Request, Env::Soap11,
     "<zel2:zelRequestResponse><responseData xsi:nil=\"true\"/></zel2:zelRequestResponse>", "",
     SOAP_OK, text("")},
    {"StringReferencesResolved", Op::Request, Env::Soap11,
     "<zel2:zelRequestResponse><responseData>&lt;a&gt; &amp; &quot;&apos; &#233;&#x41;&#x20AC;"
     "</responseData></zel2:zelRequestResponse>",
     "", SOAP_OK,
     text("<a> & \"' \xc3\xa9"
          "A\xe2\x82\xac")},
    {"StringUtf8Unchanged", Op::Request, Env::Soap11,
     "<zel2:zelRequestResponse><responseData>\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80</responseData>"
     "</zel2:zelRequestResponse>",
     "", SOAP_OK, text("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")},
    {"StringCdata", Op::Request, Env::Soap11,
     "<zel2:zelRequestResponse><responseData><![CDATA[<raw>&]]></responseData>"
     "</zel2:zelRequestResponse>",
     "", SOAP_OK, text("<raw>&")},
};

// Combines the fixture, which supplies the server and the proxy, with the table row as parameter.
// The framework creates a new fixture object for each row, so no version, header or error carries
// over from one case to the next.
class ResponseReading : public BindingTest, public ::testing::WithParamInterface<ReadCase> {};

// Wraps the row in its envelope, queues it as the only answer and makes one call. The same checks
// run for successes and failures, because a failing call also has a defined output, error code and
// version.
TEST_P(ResponseReading, ResultAndOutput) {
    const ReadCase &c = GetParam();
    // With an empty header string the envelope is built without a Header element, as the cases
    // without header content expect.
    std::string env = c.env == Env::Soap11 ? zeltest::soap11Envelope(c.body, c.header)
                                           : zeltest::soap12Envelope(c.body, c.header);
    // The status is 200 even for the cases that must fail, so their error codes come from reading
    // the XML and not from HTTP.
    server_.enqueue({zeltest::httpResponse(200, env)});

    // Outputs start from values the call must overwrite.
    OpOutput out{555, true, "stale"};
    // The handle in the request has no influence on the answer, which is already queued. Any value
    // would do.
    OpInput in;
    in.handle = 1;
    int rc = callShort(proxy_, c.op, in, out);
    EXPECT_EQ(rc, c.rc);
    // The error has to remain in the proxy after the call returns, as callers may look there
    // instead of at the return value.
    EXPECT_EQ(proxy_.error, c.rc);
    // The operation is passed along because it determines which output field has a meaning for
    // this case.
    expectOutput(c.op, out, c.expected);
    // The version is taken from the envelope, which is read first. It must therefore be right even
    // when the call fails later, in the Header or in the response element.
    EXPECT_EQ(proxy_.version, c.env == Env::Soap11 ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResponseReading, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReadCase> &i) {
                             // The row's name becomes part of the test's name, so a single case
                             // can be selected with a filter.
                             return std::string(i.param.name);
                         });

// Answers that hold neither a response nor a fault fail; the runtime reports
// the HTTP status as its error code then, whether it was 200 or an error.
TEST_F(BindingTest, AnswersWithoutAResponseFail) {
    // Holds the complete HTTP body, unlike the table above, since several of these answers have no
    // valid envelope that could be built around them.
    struct Broken {
        const char *name;
        int status;
        std::string body;
    };
    // An envelope with nothing in its Body, used twice below: complete, and without its last 30
    // bytes, which leaves the closing tags incomplete.
    const std::string env = zeltest::soap11Envelope("");
    // The status doubles as the expected result of the call. The rows with 200 therefore fail with
    // the code 200, and those with 500 and 503 with these numbers.
    const Broken cases[] = {
        {"empty body", 200, ""},
        {"not XML", 200, "plain text"},
        {"XML without envelope", 200,
         "<?xml version=\"1.0\"?><a><responseData>x</responseData></a>"},
        {"envelope in another namespace", 200,
         "<e:Envelope xmlns:e=\"urn:e\"><e:Body><r/></e:Body></e:Envelope>"},
        {"empty Body", 200, env},
        {"unterminated envelope", 200, env.substr(0, env.size() - 30)},
        {"server error without envelope", 500, "internal error"},
        {"service unavailable, empty", 503, ""},
    };
    // All cases share one proxy and one server, so each call also shows that the broken answer
    // before it did not stop the proxy from sending the next request.
    for (const Broken &c : cases) {
        SCOPED_TRACE(c.name);
        // One answer is queued for one call in each round. A second call in the loop would need an
        // answer of its own.
        server_.enqueue({zeltest::httpResponse(c.status, c.body)});
        OpOutput out{5, true, "stale"};
        // SOAP_OK is zero, so a result of 200 is a failure to the caller although HTTP reported
        // success. Code that tests for SOAP_OK handles it correctly, but code that takes 200 for
        // success would not.
        EXPECT_EQ(callShort(proxy_, Op::Request, {}, out), c.status);
        // The operation is Request, which returns text, so this is the field that has to lose its
        // stale value.
        EXPECT_EQ(out.text, "");
    }
}

} // namespace
} // namespace zelsoaptest
