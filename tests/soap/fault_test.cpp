// Faults in SOAP 1.1 and 1.2, read through the proxy's fault accessors and the
// runtime's fault code accessor.
#include "binding_support.h"

#include <sstream>

namespace zelsoaptest {
namespace {

const char *faultCode(ActivationBindingProxy &p) {
    const char **code = soap_faultcode(&p);
    return code ? *code : nullptr;
}

std::string orNull(const char *s) {
    return s ? std::string(s) : std::string("(null)");
}

struct FaultCase {
    const char *file; // tests/data/soap/<file>.response
    int httpStatus;
    Op op;
    int rc;
    const char *code;    // fault code accessor
    const char *subcode; // soap_fault_subcode
    const char *string;  // soap_fault_string
    const char *detail;  // soap_fault_detail
    int version;
};

std::ostream &operator<<(std::ostream &os, const FaultCase &c) {
    return os << c.file;
}

const FaultCase kCases[] = {
    // SOAP 1.1: the subcode accessor gives the fault code itself; the first
    // detail element is kept as raw XML.
    {"fault11_client", 500, Op::Request, SOAP_CLI_FAULT, "SOAP-ENV:Client", "SOAP-ENV:Client",
     "Request refused & logged", "<zel2:reason code=\"7\">first</zel2:reason>", 1},
    {"fault11_server", 500, Op::Connect, SOAP_SVR_FAULT, "SOAP-ENV:Server", "SOAP-ENV:Server",
     "Service down", nullptr, 1},
    {"fault11_custom_code", 200, Op::Disconnect, SOAP_FAULT, "zel2:Busy", "zel2:Busy", "Try later",
     nullptr, 1},
    {"fault11_version_mismatch", 500, Op::ReceiveDataRequest, SOAP_VERSIONMISMATCH,
     "SOAP-ENV:VersionMismatch", "SOAP-ENV:VersionMismatch", "Wrong envelope", nullptr, 1},
    {"fault11_must_understand", 500, Op::ActivateRequest, SOAP_MUSTUNDERSTAND,
     "SOAP-ENV:MustUnderstand", "SOAP-ENV:MustUnderstand", "Header not understood", nullptr, 1},
    // White space around the detail's element is not part of it.
    {"fault11_spaced_detail", 500, Op::Request, SOAP_SVR_FAULT, "SOAP-ENV:Server",
     "SOAP-ENV:Server", "Spaced detail", "<a>1</a>", 1},
    // The four SOAP 1.1 children are found by local name, whatever their prefix.
    {"fault11_prefixed_children", 500, Op::ReturnRequest, SOAP_SVR_FAULT, "SOAP-ENV:Server",
     "SOAP-ENV:Server", "Prefixed string", "<d>x</d>", 1},
    // Unexpected children are skipped, a repeated one does not replace the first.
    {"fault11_unexpected_children", 500, Op::RepairRequest, SOAP_CLI_FAULT, "SOAP-ENV:Client",
     "SOAP-ENV:Client", "one", nullptr, 1},
    // SOAP 1.2: no subcode gives null; a subcode gives its value.
    {"fault12_sender", 500, Op::Request, SOAP_CLI_FAULT, "SOAP-ENV:Sender", nullptr,
     "Sender refused", "<zel2:why>first</zel2:why>", 2},
    {"fault12_receiver_subcode", 500, Op::Connect, SOAP_SVR_FAULT, "SOAP-ENV:Receiver", "zel2:Busy",
     "Busy now", nullptr, 2},
    {"fault12_empty_detail", 500, Op::Disconnect, SOAP_CLI_FAULT, "SOAP-ENV:Sender", nullptr,
     "No detail", nullptr, 2},
};

class Faults : public BindingTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, AccessorsGiveTheFaultsParts) {
    const FaultCase &c = GetParam();
    server_.enqueue({zeltest::httpResponse(
        c.httpStatus, zeltest::readDataFile(std::string("soap/") + c.file + ".response"))});
    OpOutput out{321, true, "stale"};
    OpInput in;
    EXPECT_EQ(callShort(proxy_, c.op, in, out), c.rc);
    EXPECT_EQ(proxy_.version, c.version);
    // A failed receive leaves the output cleared.
    switch (c.op) {
    case Op::Connect:
        EXPECT_EQ(out.handle, 0u);
        break;
    case Op::Disconnect:
        EXPECT_FALSE(out.dummy);
        break;
    default:
        EXPECT_EQ(out.text, "");
        break;
    }
    ASSERT_NE(proxy_.soap_fault(), nullptr);
    EXPECT_EQ(orNull(proxy_.soap_fault_subcode()), orNull(c.subcode));
    EXPECT_EQ(orNull(proxy_.soap_fault_string()), orNull(c.string));
    EXPECT_EQ(orNull(proxy_.soap_fault_detail()), orNull(c.detail));
    EXPECT_EQ(orNull(faultCode(proxy_)), orNull(c.code));
    // The runtime's fault report carries the fault string.
    std::ostringstream report;
    proxy_.soap_stream_fault(report);
    EXPECT_NE(report.str().find(c.string), std::string::npos) << report.str();
}

INSTANTIATE_TEST_SUITE_P(Cases, Faults, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase> &i) {
                             return std::string(i.param.file);
                         });

// Both sets of fault children are read whatever the version; the accessors
// pick the set of the version of the message read.
TEST_F(BindingTest, FaultMembersOfBothVersionsAreKept) {
    server_.enqueue(
        {zeltest::httpResponse(500, zeltest::readDataFile("soap/fault12_both_sets.response"))});
    OpOutput out;
    ASSERT_EQ(callShort(proxy_, Op::Request, {}, out), SOAP_CLI_FAULT);
    ASSERT_EQ(proxy_.version, 2);
    SOAP_ENV__Fault *f = proxy_.soap_fault();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(orNull(f->faultcode), "SOAP-ENV:Server");
    EXPECT_EQ(orNull(f->faultstring), "Legacy string");
    ASSERT_NE(f->detail, nullptr);
    EXPECT_EQ(orNull(f->detail->__any), "<old/>");
    ASSERT_NE(f->SOAP_ENV__Code, nullptr);
    EXPECT_EQ(orNull(f->SOAP_ENV__Code->SOAP_ENV__Value), "SOAP-ENV:Sender");
    ASSERT_NE(f->SOAP_ENV__Reason, nullptr);
    EXPECT_EQ(orNull(f->SOAP_ENV__Reason->SOAP_ENV__Text), "Reason text");
    EXPECT_EQ(orNull(faultCode(proxy_)), "SOAP-ENV:Sender");
    EXPECT_EQ(orNull(proxy_.soap_fault_string()), "Reason text");
    EXPECT_EQ(orNull(proxy_.soap_fault_detail()), "<new/>");
    EXPECT_EQ(proxy_.soap_fault_subcode(), nullptr);
}

// The SOAP 1.2 children count only in the envelope namespace. A fault left
// without a code is taken by the runtime as a Server fault.
TEST_F(BindingTest, Soap12FaultChildrenOutsideTheEnvelopeNamespaceAreSkipped) {
    server_.enqueue({zeltest::httpResponse(
        500, zeltest::readDataFile("soap/fault12_unqualified_code.response"))});
    OpOutput out;
    EXPECT_EQ(callShort(proxy_, Op::Request, {}, out), SOAP_SVR_FAULT);
    SOAP_ENV__Fault *f = proxy_.soap_fault();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->SOAP_ENV__Code == nullptr || f->SOAP_ENV__Code->SOAP_ENV__Value == nullptr);
    EXPECT_EQ(orNull(proxy_.soap_fault_string()), "Code not in the envelope namespace");
}

TEST_F(BindingTest, TypedDetailNestedSubcodesAndSeveralReasonTexts) {
    // A detail child named "fault" with a known type is read as a typed value;
    // there is no raw XML then.
    server_.enqueue({zeltest::httpResponse(
        500, zeltest::soap11Envelope("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode>"
                                     "<detail><fault xsi:type=\"xsd:string\">typed</fault></detail>"
                                     "</SOAP-ENV:Fault>"))});
    // Nested subcodes: the accessor gives the first level.
    server_.enqueue({zeltest::httpResponse(
        500, zeltest::soap12Envelope(
                 "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Receiver</SOAP-ENV:Value>"
                 "<SOAP-ENV:Subcode><SOAP-ENV:Value>zel2:Outer</SOAP-ENV:Value>"
                 "<SOAP-ENV:Subcode><SOAP-ENV:Value>zel2:Inner</SOAP-ENV:Value></SOAP-ENV:Subcode>"
                 "</SOAP-ENV:Subcode></SOAP-ENV:Code><SOAP-ENV:Reason>"
                 "<SOAP-ENV:Text xml:lang=\"en\">first text</SOAP-ENV:Text></SOAP-ENV:Reason>"
                 "</SOAP-ENV:Fault>"))});
    // A second Reason text is an unexpected element in the envelope namespace:
    // the fault cannot be read and the call fails with the HTTP status.
    server_.enqueue({zeltest::httpResponse(
        500, zeltest::soap12Envelope(
                 "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Receiver</SOAP-ENV:Value>"
                 "</SOAP-ENV:Code><SOAP-ENV:Reason>"
                 "<SOAP-ENV:Text xml:lang=\"en\">first text</SOAP-ENV:Text>"
                 "<SOAP-ENV:Text xml:lang=\"de\">zweiter Text</SOAP-ENV:Text></SOAP-ENV:Reason>"
                 "</SOAP-ENV:Fault>"))});
    OpOutput out;
    ASSERT_EQ(callShort(proxy_, Op::Request, {}, out), SOAP_CLI_FAULT);
    SOAP_ENV__Fault *f = proxy_.soap_fault();
    ASSERT_NE(f, nullptr);
    ASSERT_NE(f->detail, nullptr);
    EXPECT_NE(f->detail->fault, nullptr);
    EXPECT_EQ(f->detail->__type, SOAP_TYPE_std__string);
    EXPECT_EQ(proxy_.soap_fault_detail(), nullptr);

    ASSERT_EQ(callShort(proxy_, Op::Request, {}, out), SOAP_SVR_FAULT);
    EXPECT_EQ(orNull(proxy_.soap_fault_subcode()), "zel2:Outer");
    EXPECT_EQ(orNull(proxy_.soap_fault_string()), "first text");
    EXPECT_EQ(orNull(faultCode(proxy_)), "SOAP-ENV:Receiver");

    EXPECT_EQ(callShort(proxy_, Op::Request, {}, out), 500);
}

TEST(FaultAccessors, SubcodeCreatesNoFaultRecord) {
    ActivationBindingProxy p(kLibraryMode);
    EXPECT_EQ(p.soap_fault(), nullptr);
    EXPECT_EQ(p.soap_fault_subcode(), nullptr);
    EXPECT_EQ(p.soap_fault(), nullptr);
}

TEST(FaultAccessors, StringAndDetailCreateAnEmptyFaultRecord) {
    {
        ActivationBindingProxy p(kLibraryMode);
        EXPECT_EQ(p.soap_fault_string(), nullptr);
        ASSERT_NE(p.soap_fault(), nullptr);
        EXPECT_EQ(p.soap_fault()->faultcode, nullptr);
        EXPECT_EQ(p.soap_fault()->faultstring, nullptr);
        EXPECT_EQ(p.soap_fault()->detail, nullptr);
        // Now there is a record: the subcode accessor reads its (null) fault code.
        EXPECT_EQ(p.soap_fault_subcode(), nullptr);
    }
    {
        ActivationBindingProxy p(kLibraryMode);
        EXPECT_EQ(p.soap_fault_detail(), nullptr);
        ASSERT_NE(p.soap_fault(), nullptr);
        ASSERT_NE(p.soap_fault()->detail, nullptr);
        EXPECT_EQ(p.soap_fault()->detail->__any, nullptr);
        EXPECT_EQ(p.soap_fault()->SOAP_ENV__Detail, nullptr);
    }
    {
        ActivationBindingProxy p(kLibraryMode);
        EXPECT_EQ(faultCode(p), nullptr);
        EXPECT_NE(p.soap_fault(), nullptr);
    }
}

// After a SOAP 1.2 message the creator also makes the code and reason records.
TEST_F(BindingTest, FaultCreatorUnderSoap12MakesCodeAndReason) {
    server_.enqueue({zeltest::httpResponse(
        200,
        zeltest::soap12Envelope(responseElement(Op::Request, "<responseData>ok</responseData>")))});
    OpOutput out;
    ASSERT_EQ(callShort(proxy_, Op::Request, {}, out), SOAP_OK);
    ASSERT_EQ(proxy_.version, 2);
    EXPECT_EQ(proxy_.soap_fault(), nullptr);
    EXPECT_EQ(proxy_.soap_fault_subcode(), nullptr);
    EXPECT_EQ(proxy_.soap_fault(), nullptr);
    EXPECT_EQ(proxy_.soap_fault_string(), nullptr);
    SOAP_ENV__Fault *f = proxy_.soap_fault();
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->SOAP_ENV__Code, nullptr);
    EXPECT_NE(f->SOAP_ENV__Reason, nullptr);
    EXPECT_EQ(proxy_.soap_fault_subcode(), nullptr);
    EXPECT_EQ(proxy_.soap_fault_detail(), nullptr);
    EXPECT_NE(f->SOAP_ENV__Detail, nullptr);
    EXPECT_EQ(f->detail, nullptr);
}

// The fault of one exchange is gone once the next one has been read.
TEST_F(BindingTest, NextReceiveDropsTheFault) {
    server_.enqueue(
        {zeltest::httpResponse(500, zeltest::readDataFile("soap/fault11_server.response"))});
    server_.enqueue(ok11(responseElement(Op::Request, "<responseData>fine</responseData>")));
    OpOutput out;
    ASSERT_EQ(callShort(proxy_, Op::Request, {}, out), SOAP_SVR_FAULT);
    ASSERT_NE(proxy_.soap_fault(), nullptr);
    ASSERT_EQ(callShort(proxy_, Op::Request, {}, out), SOAP_OK);
    EXPECT_EQ(out.text, "fine");
    EXPECT_EQ(proxy_.soap_fault(), nullptr);
}

} // namespace
} // namespace zelsoaptest
