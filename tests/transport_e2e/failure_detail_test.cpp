// Failures that say what happened: through the exported functions, each answer of the
// exact-bytes server (as the origin, or as the proxy of the target description) that fails the
// call leaves its fault number and fault string as they were and puts what came back, and from
// whom, into the fault document's detail; so do endpoint texts that cannot be used.
#include "api/zelcomms.h"
#include "loopback_server.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char kPassword[] = "pr0xy-s3cret";

struct FailureCase {
    const char *name;
    std::string response; // what the exact-bytes server answers
    bool viaProxy;        // the server is the target description's proxy
    bool https;           // the endpoint is https (through the proxy: a CONNECT)
    std::string uri;      // the URI text; "{server}" stands for 127.0.0.1:<port> of the server
    std::string detail;   // the expected FaultDetail; "{server}" as above
};

std::ostream &operator<<(std::ostream &os, const FailureCase &c) {
    return os << c.name;
}

std::string filled(std::string text, const std::string &server) {
    for (std::size_t at = text.find("{server}"); at != std::string::npos;
         at = text.find("{server}", at + server.size()))
        text.replace(at, 8, server);
    return text;
}

// Header lines of 100 bytes each, about `bytes` in all.
std::string longHead(std::size_t bytes) {
    std::string out;
    for (std::size_t i = 0; out.size() < bytes; ++i)
        out += "X-Pad-" + std::to_string(i % 1000000) + ": " + std::string(80, 'p') + "\r\n";
    return out;
}

// `count` interim answers.
std::string continueStorm(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += "HTTP/1.1 100 Continue\r\n\r\n";
    return out;
}

class FailureDetail : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureDetail, TheFaultDocumentTellsWhatAnswered) {
    const FailureCase &c = GetParam();
    zeltest::LoopbackServer server;
    server.setDefault({c.response, std::string::npos, true});
    const std::string name = "127.0.0.1:" + std::to_string(server.port());
    std::string uri = filled(c.uri, name);
    std::string proxy;
    if (c.viaProxy) {
        // The origin is never reached: the server answers as the proxy.
        uri = std::string(c.https ? "https" : "http") +
              "://127.0.0.1:" + std::to_string(zeltest::unusedLoopbackPort()) + "/activation";
        proxy = "<ProxyDetails><Host>127.0.0.1</Host><Port>" + std::to_string(server.port()) +
                "</Port><Userid>zeluser</Userid><Passwd>" + kPassword + "</Passwd></ProxyDetails>";
    }
    const std::string target =
        "<Target><URI>" + uri + "</URI><Timeout>10</Timeout>" + proxy + "</Target>";

    zelCommsContext *ctx = nullptr;
    ASSERT_EQ(zelCommsOpenContext(target.c_str(), &ctx, nullptr, nullptr), ZEL_COMMS_OPENED);
    const char *slot = nullptr;
    EXPECT_EQ(zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, "x", &slot, 0), ZEL_COMMS_FAILED);
    EXPECT_EQ(zelCommsGetLastError(ctx), ZEL_COMMS_ERR_CONNECTION);
    const std::string text = slot != nullptr ? slot : "";
    const char *fault = zelCommsGetFault(ctx);
    ASSERT_NE(fault, nullptr);
    const std::string document = fault;
    zelCommsCloseContext(ctx);

    EXPECT_EQ(zeltest::elementText(document, "FaultId"), "34");
    EXPECT_EQ(zeltest::elementText(document, "FaultCode"), "SOAP-ENV:Client");
    EXPECT_EQ(zeltest::elementText(document, "FaultDetail"), filled(c.detail, name)) << document;
    // The fault text carries the same detail.
    EXPECT_NE(text.find("\nDetail: " + filled(c.detail, name) + "\n"), std::string::npos) << text;
    EXPECT_EQ(document.find(kPassword), std::string::npos);
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    // An endpoint text that cannot be used sends nothing, not even to a part of it.
    if (c.detail.rfind("The endpoint URI", 0) == 0 || c.detail.rfind("No endpoint URI", 0) == 0) {
        EXPECT_EQ(server.requestCount(), 0u);
    }
}

// The message with a document type declaration after its XML declaration.
std::string withDoctype(std::string message) {
    return message.insert(message.find("?>") + 2, "<!DOCTYPE x [<!ENTITY e \"boom\">]>");
}

const std::string kSquidPage =
    "<!DOCTYPE html><html><head><title>ERROR: Cache Access Denied</title></head>"
    "<body><p>Sorry, you are not currently allowed to request this page.</p></body></html>";

INSTANTIATE_TEST_SUITE_P(
    Answers, FailureDetail,
    ::testing::Values(
        FailureCase{"ProxyWantsCredentials",
                    zeltest::httpResponse(407, kSquidPage, "text/html",
                                          "Proxy-Authenticate: Basic realm=\"zel\""),
                    true, false, "",
                    "HTTP 407 Proxy Authentication Required from the proxy {server}: \"ERROR: "
                    "Cache Access Denied Sorry, you are not currently allowed to request "
                    "this...\""},
        FailureCase{"ProxyWantsCredentialsForTheTunnel",
                    zeltest::httpResponse(407, kSquidPage, "text/html",
                                          "Proxy-Authenticate: Basic realm=\"zel\""),
                    true, true, "",
                    "HTTP 407 Proxy Authentication Required from the proxy {server}"},
        FailureCase{"ServerWantsCredentials",
                    zeltest::httpResponse(401, "who are you?", "text/plain",
                                          "WWW-Authenticate: Basic realm=\"zel\""),
                    false, false, "http://{server}/activation",
                    "HTTP 401 Unauthorized from the server {server}: \"who are you?\""},
        FailureCase{"ServiceUnavailablePage",
                    zeltest::httpResponse(503,
                                          "<html>\r\n<head><title>Down for maintenance</title>"
                                          "</head>\r\n<body>Back at 10:00 &amp; later</body>"
                                          "</html>\r\n",
                                          "text/html"),
                    false, false, "http://{server}/activation",
                    "HTTP 503 Service Unavailable from the server {server}: \"Down for "
                    "maintenance Back at 10:00 &amp; later\""},
        FailureCase{"InternalErrorInPlainText",
                    zeltest::httpResponse(500, "database unavailable\n", "text/plain"), false,
                    false, "http://{server}/activation",
                    "HTTP 500 Internal Server Error from the server {server}: \"database "
                    "unavailable\""},
        FailureCase{"InternalErrorPageWithADocumentType",
                    zeltest::httpResponse(500,
                                          "<!DOCTYPE html>\r\n<html><head><title>Server error"
                                          "</title></head><body>try later</body></html>\r\n",
                                          "text/html"),
                    false, false, "http://{server}/activation",
                    "HTTP 500 Internal Server Error from the server {server}: \"Server error try "
                    "later\""},
        FailureCase{"InternalErrorFaultWithADocumentType",
                    zeltest::httpResponse(
                        500,
                        "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"boom\">]>"
                        "<SOAP-ENV:Envelope xmlns:SOAP-ENV="
                        "\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
                        "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>&e;"
                        "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>",
                        "text/xml"),
                    false, false, "http://{server}/activation",
                    // The runtime reads none of it: no fault is taken from the declaration's
                    // entity.
                    "HTTP 500 Internal Server Error from the server {server}; its body was "
                    "refused: it holds a document type declaration (DOCTYPE) or another markup "
                    "declaration, which a SOAP message must not carry"},
        FailureCase{"EmptyOk", zeltest::httpResponse(200, "", "text/xml"), false, false,
                    "http://{server}/activation",
                    "HTTP 200 OK from the server {server} with an empty body"},
        FailureCase{"EndpointInSpaces", zeltest::httpResponse(200, "", "text/xml"), false, false,
                    "  http://{server}/activation  ",
                    "The endpoint URI has leading or trailing blanks"},
        FailureCase{"EndpointWithABlankInside", zeltest::httpResponse(200, "", "text/xml"), false,
                    false, "http://{server}/act ivation", "The endpoint URI has a blank inside it"},
        FailureCase{"EndpointWithATabInside", zeltest::httpResponse(200, "", "text/xml"), false,
                    false, "http://{server}/act\tivation",
                    "The endpoint URI has a blank inside it"},
        FailureCase{"EndpointWithALineEnd", zeltest::httpResponse(200, "", "text/xml"), false,
                    false, "http://{server}/activation\n",
                    "The endpoint URI has leading or trailing blanks"},
        FailureCase{"EmptyUri", zeltest::httpResponse(200, "", "text/xml"), false, false, "",
                    "No endpoint URI: the URI is empty or begins with a blank"},
        // Answers the client cannot take as they are, named by what they are.
        FailureCase{"CompressedAnswer",
                    zeltest::httpResponse(200, std::string("\x1f\x8b\x08\x00zzzz", 8), "text/xml",
                                          "Content-Encoding: gzip"),
                    false, false, "http://{server}/activation",
                    "The server's response could not be parsed (HTTP client error 12152) while "
                    "reading the answer of the server {server}: the answer is compressed "
                    "(Content-Encoding: gzip), which the library does not take"},
        FailureCase{"HeadOf1200000Bytes",
                    zeltest::httpResponse(200, "", "text/xml", longHead(1200000)), false, false,
                    "http://{server}/activation",
                    "The server's response could not be parsed (HTTP client error 12152) while "
                    "reading the answer of the server {server}: the answer's head lines (interim "
                    "answers and trailers included) came to more than the client takes (262144 "
                    "bytes)"},
        FailureCase{"StormOfContinueLines",
                    continueStorm(1000) + zeltest::httpResponse(200, "", "text/xml"), false, false,
                    "http://{server}/activation",
                    "The server's response could not be parsed (HTTP client error 12152) while "
                    "reading the answer of the server {server}: the server sent more than 100 "
                    "interim answers (1xx, such as 100 Continue) before its answer"}),
    [](const ::testing::TestParamInfo<FailureCase> &i) { return std::string(i.param.name); });

// A SOAP fault in an error answer with a document type declaration, in either SOAP version: the
// runtime reads none of it, so the fault is the client's, with a text, and it names the status.
TEST(RefusedFault, NamesTheStatusInEitherVersion) {
    const std::string bodies[] = {
        zeltest::soap11Envelope("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode>"
                                "<faultstring>&e;</faultstring></SOAP-ENV:Fault>"),
        zeltest::soap12Envelope(
            "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Receiver</SOAP-ENV:Value>"
            "<SOAP-ENV:Subcode><SOAP-ENV:Value>zel2:e</SOAP-ENV:Value></SOAP-ENV:Subcode>"
            "</SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">&e;"
            "</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault>"),
    };
    for (const std::string &body : bodies) {
        SCOPED_TRACE(body);
        zeltest::LoopbackServer server;
        server.setDefault({zeltest::httpResponse(503, withDoctype(body)), std::string::npos, true});
        const std::string target =
            "<Target><URI>" + server.url("/activation") + "</URI><Timeout>10</Timeout></Target>";
        zelCommsContext *ctx = nullptr;
        ASSERT_EQ(zelCommsOpenContext(target.c_str(), &ctx, nullptr, nullptr), ZEL_COMMS_OPENED);
        const char *slot = nullptr;
        EXPECT_EQ(zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, "x", &slot, 0),
                  ZEL_COMMS_FAILED);
        const std::string text = slot != nullptr ? slot : "";
        const char *fault = zelCommsGetFault(ctx);
        ASSERT_NE(fault, nullptr);
        const std::string document = fault;
        zelCommsCloseContext(ctx);
        EXPECT_EQ(zeltest::elementText(document, "FaultCode"), "SOAP-ENV:Client");
        EXPECT_NE(zeltest::elementText(document, "FaultString"), "");
        const std::string detail = "HTTP 503 Service Unavailable from the server 127.0.0.1:" +
                                   std::to_string(server.port()) + "; its body was refused";
        EXPECT_EQ(zeltest::elementText(document, "FaultDetail").rfind(detail, 0), 0u) << document;
        EXPECT_NE(text.find("\nDetail: " + detail), std::string::npos) << text;
    }
}

// A proxy that puts the credentials it received into its SOAP fault, as typed, as the Basic
// credential of the request and %-encoded (either case): the fault text and the fault document
// show none of them.
TEST(EchoedCredentials, AreHiddenInTheFaultTextAndDocument) {
    const std::string password = "p@ss w0rd/%x";
    const std::string basic = "emVsdXNlcjpwQHNzIHcwcmQvJXg="; // base64 of "zeluser:" + password
    const std::string encoded[] = {"p%40ss%20w0rd%2F%25x", "p%40ss%20w0rd%2f%25x"};
    zeltest::LoopbackServer proxy;
    proxy.setDefault(
        {zeltest::httpResponse(
             500, zeltest::soap11Envelope(
                      "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>"
                      "proxy got zeluser:" +
                      password + " as " + basic + "</faultstring><detail><echo>" + encoded[0] +
                      " " + encoded[1] + "</echo></detail></SOAP-ENV:Fault>")),
         std::string::npos, true});
    const std::string target =
        "<Target><URI>http://127.0.0.1:" + std::to_string(zeltest::unusedLoopbackPort()) +
        "/activation</URI><Timeout>10</Timeout><ProxyDetails><Host>127.0.0.1</Host><Port>" +
        std::to_string(proxy.port()) + "</Port><Userid>zeluser</Userid><Passwd>" + password +
        "</Passwd></ProxyDetails></Target>";

    zelCommsContext *ctx = nullptr;
    ASSERT_EQ(zelCommsOpenContext(target.c_str(), &ctx, nullptr, nullptr), ZEL_COMMS_OPENED);
    const char *slot = nullptr;
    EXPECT_EQ(zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, "x", &slot, 0), ZEL_COMMS_FAILED);
    const std::string text = slot != nullptr ? slot : "";
    const char *fault = zelCommsGetFault(ctx);
    ASSERT_NE(fault, nullptr);
    const std::string document = fault;
    zelCommsCloseContext(ctx);

    // The proxy got the credentials it echoes.
    ASSERT_EQ(proxy.requestCount(), 1u);
    EXPECT_NE(proxy.requests()[0].find("Proxy-Authorization: Basic " + basic + "\r\n"),
              std::string::npos);
    EXPECT_EQ(text,
              "SOAP 1.1 fault SOAP-ENV:Server[no subcode]\n\"proxy got zeluser:*** as ***=\"\n"
              "Detail: <echo>*** ***</echo>\n");
    EXPECT_EQ(zeltest::elementText(document, "FaultString"), "proxy got zeluser:*** as ***=");
    EXPECT_EQ(zeltest::elementText(document, "FaultDetail"), "<echo>*** ***</echo>");
    for (const std::string &secret : {password, basic.substr(0, basic.size() - 1), encoded[0],
                                      encoded[1], std::string("p%40ss")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        EXPECT_EQ(document.find(secret), std::string::npos) << secret;
    }
}

} // namespace
