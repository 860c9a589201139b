// Element extraction from target description texts.
#include "xml/extract.h"
#include <ostream>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using namespace ZELNS::ACTCO;
using ZELNS::EXCEPT::CZelException;

namespace {

// Checks the functions that pull elements out of target description texts, mostly with tables of
// inputs and expected results. The expectations describe plain substring search rather than XML
// parsing: the first match counts, and comments, entities and nesting mean nothing. Tag numbers
// are turned into names through one table, and the lookups by number build on those names. An
// optional lookup reports a miss by returning false and leaving its output alone, which this
// marker text makes visible; a mandatory one throws with the tag number. The proxy tests chain
// these functions on one element.
const std::string kUntouched = "untouched";

// The numbers are part of the interface: they travel in the detail field of the exception and
// select the name in its message. Inserting an entry in the middle of the table would shift the
// later ones and break this test.
TEST(XmlTagTable, NumberedEntries) {
    const struct {
        int32_t tag;
        const char *name;
    } entries[] = {
        {0, "Action"},
        {1, "Actions"},
        {2, "ActivationSpecificationRecord"},
        {35, "EnterpriseData"},
        {45, "Expiration"},
        {46, "ZelFault"},
        {47, "FaultId"},
        {48, "FaultCode"},
        {49, "FaultString"},
        {50, "FaultDetail"},
        {51, "CorvaneDictionary"},
        {52, "FRStatus"},
        {66, "Host"},
        {84, "Passwd"},
        {88, "PollInterval"},
        {89, "Port"},
        {90, "PortAtServer"},
        {93, "ProxyDetails"},
        {105, "QueryRequestData"},
        {138, "ResponseActivateDeny"},
        {153, "SequenceNumber"},
        {158, "ServerName"},
        {165, "SSLDetails"},
        {167, "Timeout"},
        {174, "TrustedFlags"},
        {179, "URI"},
        {180, "UseFormUrlEncoding"},
        {181, "Userid"},
        {182, "UseSSL"},
        {187, "VersionNumber"},
        {188, "Virtual"},
    };
    for (const auto &e : entries) {
        SCOPED_TRACE(e.tag);
        ASSERT_NE(XmlTagName(e.tag), nullptr);
        EXPECT_STREQ(XmlTagName(e.tag), e.name);
    }
    // The count is one past the last number: Virtual is 188, so 189 is the first number without a
    // name.
    EXPECT_EQ(kTagCount, 189);
    EXPECT_EQ(kTagUri, 179);
    EXPECT_EQ(kTagTimeout, 167);
    EXPECT_EQ(kTagPollInterval, 88);
    EXPECT_EQ(kTagProxyDetails, 93);
    EXPECT_EQ(kTagPort, 89);
    EXPECT_EQ(kTagHost, 66);
    EXPECT_EQ(kTagUserid, 181);
    EXPECT_EQ(kTagPasswd, 84);
}

TEST(XmlTagTable, EveryEntryNamedAndDistinct) {
    std::vector<std::string> seen;
    for (int32_t tag = 0; tag < kTagCount; ++tag) {
        SCOPED_TRACE(tag);
        const char *name = XmlTagName(tag);
        // Must hold before name[0] is read below. ASSERT ends the whole test here, where EXPECT
        // would go on and dereference null.
        ASSERT_NE(name, nullptr);
        ASSERT_NE(name[0], '\0');
        // Compares with the names already collected, so each pair is checked once: 189 names make
        // 189 * 188 / 2 = 17766 comparisons. With a duplicate, two tag numbers would find the same
        // element.
        for (const std::string &other : seen)
            EXPECT_NE(other, name);
        seen.emplace_back(name);
    }
}

struct FindCase {
    const char *label;
    std::string text;
    std::string name;
    bool found;
    std::string out; // expected output; kUntouched when missing
};

// Copies kUntouched during static initialisation, so that constant has to stay above this table in
// the same file. Two results are easy to misread. A closing tag is searched from the start of the
// text, so one that stands before the opening tag makes the result run to the end:
// "</URI><URI>abc</URI>" gives "abc</URI>". The test for the empty form matches the prefix
// "<Port", so "<PortAtServer/>" counts as an empty Port and hides the real one after it. The case
// with the embedded NUL passes its length, 5 + 3 + 6 = 14, because a plain literal would end at
// the NUL.
const FindCase kFindCases[] = {
    {"plain", "<URI>abc</URI>", "URI", true, "abc"},
    {"bytes kept", "<URI> x </URI>", "URI", true, " x "},
    {"empty pair", "<URI></URI>", "URI", true, ""},
    {"empty form", "<Timeout/>", "Timeout", true, ""},
    {"empty form with space", "<Timeout />", "Timeout", true, ""},
    {"empty form with attribute", "<URI a=\"1\"/>", "URI", true, ""},
    {"attribute on opening tag", "<URI a=\"1\">x</URI>", "URI", false, kUntouched},
    {"space before bracket", "<URI >x</URI>", "URI", false, kUntouched},
    {"case matters", "<uri>abc</uri>", "URI", false, kUntouched},
    {"no closing tag", "<Port>8080", "Port", false, kUntouched},
    {"no opening tag", "8080</Port>", "Port", false, kUntouched},
    {"empty text", "", "URI", false, kUntouched},
    {"closing before opening", "</URI><URI>abc", "URI", true, "abc"},
    {"closing before opening, another after", "</URI><URI>abc</URI>", "URI", true, "abc</URI>"},
    {"nested same name", "<A><A>x</A></A>", "A", true, "<A>x"},
    {"first occurrence", "<URI>one</URI><URI>two</URI>", "URI", true, "one"},
    {"longer name first, empty", "<PortAtServer/><Port>80</Port>", "Port", true, ""},
    {"longer name first, not empty", "<PortAtServer>1</PortAtServer><Port/>", "Port", false,
     kUntouched},
    {"empty form after the first occurrence", "<Port>1</Port><Port/>", "Port", true, "1"},
    {"no entity decoding", "<URI>a&amp;b&#x41;</URI>", "URI", true, "a&amp;b&#x41;"},
    {"comments have no meaning", "<!-- <URI>c</URI> --><URI>d</URI>", "URI", true, "c"},
    {"inside an attribute value", "<T v='<URI>q</URI>'/>", "URI", true, "q"},
    {"embedded NUL kept", std::string("<URI>a\0b</URI>", 14), "URI", true, std::string("a\0b", 3)},
    {"root around", "<Target><URI>http://h/p</URI><Timeout>10</Timeout></Target>", "Timeout", true,
     "10"},
};

class XmlFindElementTextTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(XmlFindElementTextTest, Extracts) {
    const FindCase &c = GetParam();
    SCOPED_TRACE(c.label);
    std::string out = kUntouched;
    EXPECT_EQ(XmlFindElementText(c.text, c.name, out), c.found);
    // On a miss the expected output is the marker itself, so this also proves that a failed search
    // writes nothing.
    EXPECT_EQ(out, c.out);

    std::string whole = kUntouched;
    EXPECT_EQ(XmlGetWholeElement(c.text, c.name, whole), c.found);
    // The whole element is rebuilt from the name and the extracted text, not cut out of the
    // source. Attributes of an empty form are thus lost: <URI a="1"/> becomes <URI></URI>. When
    // the text ran to the end, the closing tag appears twice: "abc</URI>" gives
    // "<URI>abc</URI></URI>".
    EXPECT_EQ(whole, c.found ? "<" + c.name + ">" + c.out + "</" + c.name + ">" : kUntouched);
}

// Test names carry the case; keep gtest from dumping the bytes of the case.
void PrintTo(const FindCase &c, std::ostream *os) {
    *os << c.label;
}

INSTANTIATE_TEST_SUITE_P(Cases, XmlFindElementTextTest, ::testing::ValuesIn(kFindCases),
                         [](const ::testing::TestParamInfo<FindCase> &param) {
                             // Names a case by its index because gtest accepts only letters,
                             // digits and underscores here, and the labels contain spaces and
                             // commas. A new case put in the middle renumbers those after it.
                             return "case" + std::to_string(param.index);
                         });

// The answer comes from the first "<Name" and the bracket that closes that tag. In
// "<NameSuffix><Name/>" the first match is the longer tag, which does not end in "/>", so the
// result is false although an empty Name follows. Without a closing bracket, as in "<Name/", it is
// false too.
TEST(XmlIsEmptyElement, FirstOccurrenceOfThePrefixDecides) {
    const struct {
        std::string text;
        std::string name;
        bool empty;
    } cases[] = {
        {"<Name/>", "Name", true},
        {"<Name />", "Name", true},
        {"<Name attr=\"v\"/>", "Name", true},
        {"<NameSuffix/>", "Name", true},
        {"<a><Name/></a>", "Name", true},
        {"<Name></Name>", "Name", false},
        {"<Name>x</Name><Name/>", "Name", false},
        {"<NameSuffix><Name/>", "Name", false},
        {"<Name", "Name", false},
        {"<Name/", "Name", false},
        {"", "Name", false},
        {"<name/>", "Name", false},
        {"<Nam/>", "Name", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(XmlIsEmptyElement(c.text, c.name), c.empty);
    }
    // The overload taking a tag number must agree with the one taking a name.
    EXPECT_TRUE(XmlIsEmptyElement("<Timeout/>", kTagTimeout));
    EXPECT_FALSE(XmlIsEmptyElement("<Timeout>1</Timeout>", kTagTimeout));
}

// Unlike the extraction, this check wants the closing tag after the opening one. In
// "</URI><URI>abc" the opening tag is at offset 6 and nothing closes it from there on, so the
// element counts as absent. An empty form counts as present without any closing tag.
TEST(XmlHasElement, ClosingTagSearchedFromTheOpeningTag) {
    const struct {
        std::string text;
        int32_t tag;
        bool present;
    } cases[] = {
        {"<URI>abc</URI>", kTagUri, true},
        {"<URI></URI>", kTagUri, true},
        {"<URI/>", kTagUri, true},
        {"<ProxyDetails/>", kTagProxyDetails, true},
        {"</URI><URI>abc", kTagUri, false},
        {"</URI><URI>abc</URI>", kTagUri, true},
        {"<URI>abc", kTagUri, false},
        {"<uri>abc</uri>", kTagUri, false},
        {"<URI a=\"1\">x</URI>", kTagUri, false},
        {"", kTagUri, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(XmlHasElement(c.text, c.tag), c.present);
    }
    // The two searches differ on the same text.
    std::string out;
    // Same text, opposite answer: the extraction accepts the earlier closing tag. Swapping one
    // function for the other as a presence check would change which texts are accepted.
    EXPECT_TRUE(XmlGetElement("</URI><URI>abc", kTagUri, out));
    EXPECT_EQ(out, "abc");
}

TEST(XmlGetElement, ByTagNumber) {
    const std::string target = "<Target><URI>http://127.0.0.1:1/a</URI><Timeout/>"
                               "<PollInterval>5</PollInterval></Target>";
    std::string out = kUntouched;
    EXPECT_TRUE(XmlGetElement(target, kTagUri, out));
    EXPECT_EQ(out, "http://127.0.0.1:1/a");
    // Reset first, so that the empty string below is known to have been written by the call and is
    // not a leftover.
    out = kUntouched;
    EXPECT_TRUE(XmlGetElement(target, kTagTimeout, out));
    EXPECT_EQ(out, "");
    // An element that is present but empty reads as the number 0, so the number alone cannot tell
    // it from a written 0.
    EXPECT_EQ(XmlDecimal(out), 0);
    EXPECT_TRUE(XmlGetElement(target, kTagPollInterval, out));
    EXPECT_EQ(out, "5");
    out = kUntouched;
    EXPECT_FALSE(XmlGetElement(target, kTagUserid, out));
    EXPECT_EQ(out, kUntouched);
}

// Mandatory means present, not filled: an empty pair and an empty form both give an empty string
// without an exception.
TEST(XmlGetMandatoryElement, PresentOrThrows) {
    EXPECT_EQ(XmlGetMandatoryElement("<URI>abc</URI>", kTagUri), "abc");
    EXPECT_EQ(XmlGetMandatoryElement("<URI></URI>", kTagUri), "");
    EXPECT_EQ(XmlGetMandatoryElement("<URI/>", kTagUri), "");
    for (const std::string text :
         {"", "<Target/>", "<uri>x</uri>", "<URI>x", "<URI a='1'>x</URI>"}) {
        SCOPED_TRACE(text);
        try {
            XmlGetMandatoryElement(text, kTagUri);
            // Reached only if the call did not throw. The failure is recorded and not thrown by
            // default, so the handler below does not swallow it.
            ADD_FAILURE() << "no exception";
        } catch (const ExceptionXmlMissingMandatoryElement &e) {
            EXPECT_EQ(e.kind, 35);
            // This code marks a missing element in the text reading; the integer reading of a
            // missing element reports 0x80001 instead.
            EXPECT_EQ(e.code, 0x80002);
            EXPECT_EQ(e.detail, 179);
            EXPECT_STREQ(e.what(), "{ Missing mandatory element: URI }.");
        }
    }
}

// Leading white space is skipped, one sign is accepted, and digits are read up to the first other
// character; no digits give 0. Values out of range stop at the nearest limit: 2147483648 becomes
// INT32_MAX, and -2147483649 becomes INT32_MIN. The limit goes by value, not by digit count, so
// thirty digits that are mostly leading zeros still give 42. A leading zero does not mean octal:
// "010" is 10. The literal with \xa0 is split in two because the hex escape would otherwise take
// in the 5.
TEST(XmlDecimal, Reading) {
    const struct {
        std::string text;
        int32_t value;
    } cases[] = {
        {"8080", 8080},
        {"80abc", 80},
        {"abc", 0},
        {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
        {"  +12", 12},
        {"-0", 0},
        {"0x10", 0},
        {"010", 10},
        {"", 0},
        {" \t\n-5z", -5},
        {"\v\f\r7", 7},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"000000000000000000000000000042", 42},
        {"99999999999999999999999999999999999999", INT32_MAX},
        {"+-1", 0},
        {"- 1", 0},
        {"+", 0},
        {"1 2", 1},
        {"1.9", 1},
        {"\xa0"
         "5",
         0},
    };
    for (const auto &c : cases) {
        // The quotes make leading blanks and an empty input visible in a failure message.
        SCOPED_TRACE("\"" + c.text + "\"");
        EXPECT_EQ(XmlDecimal(c.text), c.value);
    }
}

// Only a missing element throws; content that is no number gives 0. The last case is 0 and not
// 3128 because "<PortAtServer/>" is taken for an empty Port.
TEST(XmlGetMandatoryInt, ReadsDecimalOrThrows) {
    const struct {
        std::string text;
        int32_t value;
    } cases[] = {
        {"<Port>8080</Port>", 8080},
        {"<Port>80abc</Port>", 80},
        {"<Port>abc</Port>", 0},
        {"<Port>99999999999</Port>", INT32_MAX},
        {"<Port/>", 0},
        {"<PortAtServer/><Port>3128</Port>", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(XmlGetMandatoryInt(c.text, kTagPort), c.value);
    }
    try {
        // The closing tag is missing, so the element counts as absent although its digits are
        // there.
        XmlGetMandatoryInt("<Port>8080", kTagPort);
        ADD_FAILURE() << "no exception";
    } catch (const ExceptionXmlMissingMandatoryElement &e) {
        EXPECT_EQ(e.code, 0x80001);
        EXPECT_EQ(e.detail, 89);
        EXPECT_STREQ(e.what(), "{ Missing mandatory element: Port }.");
    }
}

// The reading of the proxy details as the exchange context does it: presence,
// whole element, then Port, Host, Userid and Passwd within that element only.
struct ProxyResult {
    bool present = false;
    std::string whole;
    // Starts at -1 because 0 is a value the reading can produce; -1 means that Port was not read.
    int32_t port = -1;
    std::string host, userid = kUntouched, passwd = kUntouched;
    // Zero here together with an empty error means that no exception was caught.
    int32_t code = 0, detail = 0;
    std::string error;
};

// The order decides which error is reported: Port is read before Host, so with both missing the
// exception names Port. Fields read before a throw keep their values, and later ones stay at their
// starting values.
ProxyResult readProxy(const std::string &target) {
    ProxyResult r;
    r.present = XmlHasElement(target, kTagProxyDetails);
    if (!r.present)
        return r;
    // From here on the searches run on this element alone, so a Host or Port elsewhere in the
    // target cannot be picked up.
    r.whole = XmlGetWholeElement(target, kTagProxyDetails);
    try {
        r.port = XmlGetMandatoryInt(r.whole, kTagPort);
        r.host = XmlGetMandatoryElement(r.whole, kTagHost);
        // User name and password are optional: the return values are dropped, and a missing
        // element leaves the marker in place.
        XmlGetElement(r.whole, kTagUserid, r.userid);
        XmlGetElement(r.whole, kTagPasswd, r.passwd);
    } catch (const std::exception &e) {
        // A cast to a reference throws std::bad_cast on a mismatch, so an exception of some other
        // type leaves this function and fails the test instead of being recorded.
        const auto &z = dynamic_cast<const CZelException &>(e);
        r.code = z.code;
        r.detail = z.detail;
        r.error = e.what();
    }
    return r;
}

TEST(ProxyDetailsReading, Cases) {
    {
        SCOPED_TRACE("empty form");
        ProxyResult r = readProxy("<Target><ProxyDetails/></Target>");
        EXPECT_TRUE(r.present);
        // The empty form counts as present and is expanded to a pair with nothing inside, which is
        // why the error that follows is about Port and not about the proxy details.
        EXPECT_EQ(r.whole, "<ProxyDetails></ProxyDetails>");
        EXPECT_EQ(r.code, 0x80001);
        EXPECT_EQ(r.detail, 89);
        EXPECT_EQ(r.error, "{ Missing mandatory element: Port }.");
    }
    {
        SCOPED_TRACE("Port missing, Host present");
        ProxyResult r = readProxy("<ProxyDetails><Host>h</Host></ProxyDetails>");
        EXPECT_EQ(r.code, 0x80001);
        EXPECT_EQ(r.detail, 89);
        EXPECT_EQ(r.error, "{ Missing mandatory element: Port }.");
    }
    {
        SCOPED_TRACE("Host missing");
        ProxyResult r = readProxy("<ProxyDetails><Port>8080</Port></ProxyDetails>");
        // Port had been stored before the search for Host threw.
        EXPECT_EQ(r.port, 8080);
        EXPECT_EQ(r.code, 0x80002);
        EXPECT_EQ(r.detail, 66);
        EXPECT_EQ(r.error, "{ Missing mandatory element: Host }.");
    }
    {
        SCOPED_TRACE("Host outside the proxy details is not seen");
        ProxyResult r =
            readProxy("<Host>outside</Host><ProxyDetails><Port>1</Port></ProxyDetails>");
        EXPECT_EQ(r.error, "{ Missing mandatory element: Host }.");
    }
    {
        SCOPED_TRACE("second ProxyDetails ignored");
        ProxyResult r = readProxy("<ProxyDetails><Port>1</Port><Host>a</Host></ProxyDetails>"
                                  "<ProxyDetails><Port>2</Port><Host>b</Host><Userid>u</Userid>"
                                  "</ProxyDetails>");
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.port, 1);
        EXPECT_EQ(r.host, "a");
        // The Userid belongs to the second element. The first whole element ends at the first
        // closing tag, so nothing of the second leaks in.
        EXPECT_EQ(r.userid, kUntouched);
    }
    {
        SCOPED_TRACE("PortAtServer before Port");
        ProxyResult r = readProxy("<ProxyDetails><PortAtServer/><Port>3128</Port><Host>p</Host>"
                                  "<Userid>me</Userid><Passwd>pw</Passwd></ProxyDetails>");
        EXPECT_EQ(r.error, "");
        // No error is raised and 3128 is passed over: the search for "<Port" stops at
        // "<PortAtServer/>", takes it as an empty Port, and the empty text reads as 0.
        EXPECT_EQ(r.port, 0);
        EXPECT_EQ(r.host, "p");
        EXPECT_EQ(r.userid, "me");
        EXPECT_EQ(r.passwd, "pw");
    }
    {
        SCOPED_TRACE("absent");
        ProxyResult r = readProxy("<Target><URI>x</URI></Target>");
        EXPECT_FALSE(r.present);
    }
}

TEST(XmlGetWholeElement, ByTagNumber) {
    // This form returns the element instead of a flag, so an empty string stands for absent. It
    // cannot be confused with an empty element, which still comes back with both of its tags.
    EXPECT_EQ(XmlGetWholeElement("<Target><URI>x</URI></Target>", kTagProxyDetails), "");
    EXPECT_EQ(XmlGetWholeElement("<ProxyDetails a='1'/>", kTagProxyDetails),
              "<ProxyDetails></ProxyDetails>");
    EXPECT_EQ(XmlGetWholeElement("a<ProxyDetails><Port>1</Port></ProxyDetails>b", kTagProxyDetails),
              "<ProxyDetails><Port>1</Port></ProxyDetails>");
}

// A number outside the table names no element: nothing is searched, nothing
// matches, and the mandatory readings report the number itself.
TEST(OutOfRangeTag, TreatedAsAbsent) {
    // Texts that an empty name ("<" and "</>") would match.
    const std::string texts[] = {"<x/>", "<>a</>", "<URI>u</URI><Port>1</Port>", ""};
    // Covers both edges of the table, -1 and 189, and both ends of the integer range. The message
    // prints the number with its sign.
    const struct {
        int32_t tag;
        const char *message;
    } tags[] = {
        {-1, "{ Missing mandatory element: #-1 }."},
        {189, "{ Missing mandatory element: #189 }."},
        {INT32_MIN, "{ Missing mandatory element: #-2147483648 }."},
        {INT32_MAX, "{ Missing mandatory element: #2147483647 }."},
    };
    for (const auto &t : tags) {
        SCOPED_TRACE(t.tag);
        EXPECT_EQ(XmlTagName(t.tag), nullptr);
        for (const std::string &text : texts) {
            SCOPED_TRACE(text);
            // Without a range check, an unknown number treated as an empty name would search for
            // "<" and match "<x/>".
            EXPECT_FALSE(XmlIsEmptyElement(text, t.tag));
            std::string out = kUntouched;
            EXPECT_FALSE(XmlGetElement(text, t.tag, out));
            EXPECT_EQ(out, kUntouched);
            EXPECT_FALSE(XmlHasElement(text, t.tag));
            EXPECT_EQ(XmlGetWholeElement(text, t.tag), "");
            try {
                XmlGetMandatoryElement(text, t.tag);
                ADD_FAILURE() << "no exception";
            } catch (const ExceptionXmlMissingMandatoryElement &e) {
                EXPECT_EQ(e.kind, 35);
                EXPECT_EQ(e.code, 0x80002);
                EXPECT_EQ(e.detail, t.tag);
                EXPECT_STREQ(e.what(), t.message);
            }
            // The integer reading has to report its own code, 0x80001, for the same text and
            // number that gave 0x80002 above.
            try {
                XmlGetMandatoryInt(text, t.tag);
                ADD_FAILURE() << "no exception";
            } catch (const ExceptionXmlMissingMandatoryElement &e) {
                EXPECT_EQ(e.code, 0x80001);
                EXPECT_EQ(e.detail, t.tag);
                EXPECT_STREQ(e.what(), t.message);
            }
        }
    }
}

} // namespace
