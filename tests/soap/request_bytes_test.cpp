// The exact bytes the proxy writes for each operation, over the runtime's own
// socket transport, compared with the case files under tests/data/soap/.
#include "binding_support.h"

#include <climits>

namespace zelsoaptest {
namespace {

// One row drives one test: the name selects the pair of data files, and the input has to produce
// exactly the bytes of the request file.
struct RequestCase {
    const char *name; // tests/data/soap/<name>.request and .response
    Op op;
    OpInput in;
    OpOutput expected; // what the canned response yields
};

// Lets the test framework print a failing case by its name instead of dumping the bytes of the
// struct.
std::ostream &operator<<(std::ostream &os, const RequestCase &c) {
    return os << c.name;
}

// Inputs are listed as timeout, handle, text and block flag; outputs as handle, dummy and text.
// The rows use limits such as INT_MIN and 18446744073709551615, the largest 64-bit unsigned value.
// The text with the embedded NUL is built with an explicit length of 5, because a plain literal
// would end after "ab".
const RequestCase kCases[] = {
    {"connect_negative_timeout", Op::Connect, {INT_MIN, 0, "", false}, {1001, false, ""}},
    {"connect_zero_timeout", Op::Connect, {0, 0, "", false}, {18446744073709551615ULL, false, ""}},
    {"disconnect", Op::Disconnect, {0, 18446744073709551615ULL, "", false}, {0, true, ""}},
    {"request_block_true",
     Op::Request,
     {0, 1001, "hello world", true},
     {0, false, "echo:hello world"}},
    {"activate_empty_data", Op::ActivateRequest, {0, 1002, "", false}, {0, false, ""}},
    {"return_markup_and_utf8",
     Op::ReturnRequest,
     {0, 7, "a&b<c>d 'q' \"dq\" \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", false},
     {0, false, "<r>& \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}},
    {"repair_control_chars",
     Op::RepairRequest,
     {0, 0, "tab\there\nline\rcr\x01x\x7f", true},
     {0, false, "line1\nline2"}},
    {"request_embedded_nul",
     Op::Request,
     {0, 5, std::string("ab\0cd", 5), false},
     {0, false, "cut"}},
    {"receive", Op::ReceiveDataRequest, {0, 0, "", false}, {0, false, "ready"}},
};

class RequestBytes : public BindingTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestBytes, BodyAndHttpHeadAreExact) {
    const RequestCase &c = GetParam();
    const std::string base = std::string("soap/") + c.name;
    server_.enqueue({zeltest::httpResponse(200, zeltest::readDataFile(base + ".response"))});

    OpOutput out;
    // Both values are leftovers that must not survive the call in the field the operation returns.
    out.handle = 99;
    out.text = "previous";
    ASSERT_EQ(callShort(proxy_, c.op, c.in, out), SOAP_OK) << proxy_.error;

    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string &req = reqs[0];
    const std::string body = zeltest::httpBody(req);
    EXPECT_EQ(body, zeltest::readDataFile(base + ".request"));

    // The deterministic lines of the head; Host carries the server's port.
    const std::string head = zeltest::httpHead(req);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "POST /activation HTTP/1.1");
    EXPECT_EQ(zeltest::httpHeader(req, "Host"), "127.0.0.1:" + std::to_string(server_.port()));
    EXPECT_EQ(zeltest::httpHeader(req, "Content-Type"), "text/xml; charset=utf-8");
    // The length is compared with the body actually received, so it counts bytes and not
    // characters, which matters for the UTF-8 case.
    EXPECT_EQ(zeltest::httpHeader(req, "Content-Length"), std::to_string(body.size()));
    // The action is sent inside double quotes, for example "urn:#" followed by the operation's
    // name.
    EXPECT_EQ(zeltest::httpHeader(req, "SOAPAction"), std::string("\"urn:#") + opName(c.op) + "\"");
    EXPECT_EQ(zeltest::httpHeader(req, "Connection"), "keep-alive");
    EXPECT_EQ(zeltest::httpHeader(req, "Transfer-Encoding"), "");

    expectOutput(c.op, out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(AllOperations, RequestBytes, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RequestCase> &i) {
                             // The framework accepts only letters, digits and underscores here and
                             // needs the names to be unique, so the case names have to keep to
                             // that.
                             return std::string(i.param.name);
                         });

// The full form of every operation: a null action falls back to the
// operation's own SOAPAction, an explicit one is sent as given.
TEST_F(BindingTest, NullActionSendsTheDefaultAndAnExplicitOneIsSentAsGiven) {
    for (Op op : kAllOps) {
        SCOPED_TRACE(opName(op));
        server_.enqueue(ok11(responseElement(op, "")));
        server_.enqueue(ok11(responseElement(op, "")));
        // The server keeps the requests of all operations, so positions are relative to this
        // count: the first operation uses 0 and 1, the second 2 and 3.
        size_t before = server_.requestCount();
        OpInput in;
        OpOutput out;
        ASSERT_EQ(callOp(proxy_, op, in, out, nullptr, nullptr), SOAP_OK);
        ASSERT_EQ(callOp(proxy_, op, in, out, nullptr, "urn:custom#action"), SOAP_OK);
        auto reqs = server_.requests();
        ASSERT_EQ(reqs.size(), before + 2);
        EXPECT_EQ(zeltest::httpHeader(reqs[before], "SOAPAction"),
                  std::string("\"urn:#") + opName(op) + "\"");
        // The explicit action is given without quotes and gets them when the header is written.
        EXPECT_EQ(zeltest::httpHeader(reqs[before + 1], "SOAPAction"), "\"urn:custom#action\"");
    }
    // All of it over one kept-alive connection.
    EXPECT_EQ(server_.connectionCount(), 1u);
}

} // namespace
} // namespace zelsoaptest
