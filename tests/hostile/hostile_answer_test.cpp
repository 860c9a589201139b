// Answers of a hostile service: reference amplification, a stream past the size bound, a body
// that keeps the minimum rate past the operation's time bound, and a document type declaration.
// Each must fail its operation with the operation's error number and a fault detail that names
// what was refused, in bounded time and with bounded memory (the test process's peak, measured
// by the system: every CTest test runs in a process of its own).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>
// clang-format on
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "comms/soap_comms.h"
#include "loopback_server.h"

using zeltest::CannedResponse;
using zeltest::LoopbackServer;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// The highest memory use of this process so far.
std::uint64_t peakMemoryBytes() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)))
        return 0;
    return counters.PeakWorkingSetSize;
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024; // kilobytes on Linux
#endif
}

// The memory this process holds now.
std::uint64_t currentMemoryBytes() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)))
        return 0;
    return counters.WorkingSetSize;
#else
    unsigned long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
#endif
}

CannedResponse answer(const std::string &body) {
    CannedResponse r;
    r.bytes = zeltest::httpResponse(200, body);
    return r;
}

CannedResponse connectAnswer() {
    return answer(
        zeltest::soap11Envelope("<zel2:zelConnectResponse><connectionHandle>1001</connectionHandle>"
                                "</zel2:zelConnectResponse>"));
}

CannedResponse dataAnswer(const std::string &responseData, const std::string &after = "") {
    return answer(zeltest::soap11Envelope("<zel2:zelRequestResponse><responseData>" + responseData +
                                          "</responseData></zel2:zelRequestResponse>" + after));
}

// `count` elements of the Body that each refer to one string of `size` bytes: each reference
// would be resolved by a copy of the whole string.
std::string amplification(std::size_t count, std::size_t size) {
    std::string out;
    out.reserve(count * 40 + size + 64);
    for (std::size_t i = 0; i < count; ++i)
        out += "<r xsi:type=\"xsd:string\" href=\"#big\"/>";
    out += "<big id=\"big\" xsi:type=\"xsd:string\">";
    out.append(size, 'a');
    out += "</big>";
    return out;
}

struct Bounds {
    std::string maxAnswerSize;    // element text, empty: element left out
    std::string operationTimeout; // element text, empty: element left out
};

std::string target(const LoopbackServer &server, const Bounds &bounds = {}) {
    std::string t = "<Target><URI>" + server.url("/activation") + "</URI><Timeout>10</Timeout>";
    if (!bounds.maxAnswerSize.empty())
        t += "<MaxAnswerSize>" + bounds.maxAnswerSize + "</MaxAnswerSize>";
    if (!bounds.operationTimeout.empty())
        t += "<OperationTimeout>" + bounds.operationTimeout + "</OperationTimeout>";
    return t + "</Target>";
}

// The operation whose answer is hostile, with the error number its failure records.
enum class Operation { Connect, Request, Receive };

struct Outcome {
    int32_t result = -1;
    int32_t lastError = 0;
    std::string faultText;
    double seconds = 0;
};

// Opens a context, runs the operations up to `operation` (the ones before it answered well) and
// reports how the hostile one ended.
Outcome run(LoopbackServer &server, Operation operation, const CannedResponse &hostile,
            const Bounds &bounds = {}) {
    if (operation != Operation::Connect)
        server.enqueue(connectAnswer());
    if (operation == Operation::Receive)
        server.enqueue(dataAnswer(""));
    server.enqueue(hostile);
    server.setDefault(zeltest::CannedResponse{
        zeltest::httpResponse(200, zeltest::soap11Envelope("<zel2:zelDisconnectResponse>"
                                                           "<dummy>true</dummy>"
                                                           "</zel2:zelDisconnectResponse>"))});
    SOAP_comms context(target(server, bounds).c_str(), nullptr, nullptr);
    const char *slot = nullptr;
    context.useTextSlot(&slot);
    Outcome out;
    int32_t result = 0;
    auto start = std::chrono::steady_clock::now();
    switch (operation) {
    case Operation::Connect:
        result = context.connect();
        break;
    case Operation::Request:
        EXPECT_EQ(ZEL_COMMS_CONNECTED, context.connect());
        start = std::chrono::steady_clock::now();
        result = context.sendRequest(ZEL_COMMS_REQUEST_GENERAL, "hello", false);
        break;
    case Operation::Receive:
        EXPECT_EQ(ZEL_COMMS_CONNECTED, context.connect());
        EXPECT_EQ(ZEL_COMMS_AWAITING_RESPONSE,
                  context.sendRequest(ZEL_COMMS_REQUEST_GENERAL, "hello", false));
        start = std::chrono::steady_clock::now();
        result = context.receive();
        break;
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.result = result;
    out.lastError = context.lastErrorNumber();
    out.faultText = slot != nullptr ? slot : "";
    context.close();
    return out;
}

int32_t errorOf(Operation operation) {
    switch (operation) {
    case Operation::Connect:
        return ZEL_COMMS_ERR_CONNECTION;
    case Operation::Request:
        return ZEL_COMMS_ERR_REQUEST;
    case Operation::Receive:
        return ZEL_COMMS_ERR_RECEIVE;
    }
    return 0;
}

struct AmplificationCase {
    const char *name;
    Operation operation;
};

void PrintTo(const AmplificationCase &c, std::ostream *os) {
    *os << c.name;
}

class ReferenceAmplification : public ::testing::TestWithParam<AmplificationCase> {};

// 10,000 typed references to a 1 MiB string in a 1.4 MB answer: resolving them would copy
// 10,000 MiB. The answer fails before any copy is made.
TEST_P(ReferenceAmplification, FailsBeforeTheCopiesWithBoundedMemory) {
    LoopbackServer server(60);
    const Operation operation = GetParam().operation;
    std::string hostile;
    if (operation == Operation::Connect)
        hostile = zeltest::soap11Envelope("<zel2:zelConnectResponse><connectionHandle>1001"
                                          "</connectionHandle></zel2:zelConnectResponse>" +
                                          amplification(10000, kMiB));
    else
        hostile = zeltest::soap11Envelope(
            "<zel2:zelRequestResponse><responseData>x</responseData></zel2:zelRequestResponse>" +
            amplification(10000, kMiB));
    const Outcome out = run(server, operation, answer(hostile));
    EXPECT_EQ(ZEL_COMMS_FAILED, out.result);
    EXPECT_EQ(errorOf(operation), out.lastError);
    EXPECT_NE(std::string::npos, out.faultText.find("\"Out of memory\"")) << out.faultText;
    // The copies are charged all together before the first is made.
    EXPECT_NE(std::string::npos,
              out.faultText.find("Reading the answer needed more than the budget of 144 MiB on "
                                 "the memory of one operation (twice MaxAnswerSize plus 16 MiB): "))
        << out.faultText;
    EXPECT_NE(std::string::npos, out.faultText.find(" more were asked for")) << out.faultText;
    EXPECT_LT(peakMemoryBytes(), 64 * kMiB);
}

INSTANTIATE_TEST_SUITE_P(Operations, ReferenceAmplification,
                         ::testing::Values(AmplificationCase{"Connect", Operation::Connect},
                                           AmplificationCase{"Request", Operation::Request},
                                           AmplificationCase{"Receive", Operation::Receive}),
                         [](const ::testing::TestParamInfo<AmplificationCase> &row) {
                             return std::string(row.param.name);
                         });

// Answers whose structure would make reading them take memory or time out of proportion to their
// size: references to an element that itself refers to a large string (each reference then copies
// the string once it is resolved), long chains of references, many ids. With MaxAnswerSize 4 MiB
// (budget 24 MiB) and OperationTimeout 5, each ends within the time bound and a second, with the
// process's peak during the operation within twice MaxAnswerSize and 32 MiB above what it held
// before; an amplifying one fails with the budget.
struct StructureCase {
    const char *name;
    std::function<std::string()> body; // content of the Body (made when the case runs)
    bool fails;                        // with the memory budget; else read, with this response text
    std::string response;
    std::uint64_t maxAnswer = 4 * 1024 * 1024;
};

void PrintTo(const StructureCase &c, std::ostream *os) {
    *os << c.name;
}

// `count` elements referring to `mid`, which refers to a string of `size` bytes; `targetFirst`
// puts the string and the middle element ahead of the references.
std::string referencesToReferences(std::size_t count, std::size_t size, bool targetFirst,
                                   const std::string &type = "xsd:string") {
    const bool structure = type != "xsd:string";
    std::string refs;
    refs.reserve(count * 48);
    for (std::size_t i = 0; i < count; ++i)
        refs += "<r xsi:type=\"" + type + "\" href=\"#mid\"/>";
    std::string target = "<mid id=\"mid\" xsi:type=\"" + type + "\" href=\"#big\"/>";
    target += "<big id=\"big\" xsi:type=\"" + type + "\">";
    if (structure)
        target += "<responseData>";
    target.append(size, 'a');
    if (structure)
        target += "</responseData>";
    target += "</big>";
    const std::string response =
        "<zel2:zelRequestResponse><responseData>x</responseData></zel2:zelRequestResponse>";
    return targetFirst ? response + target + refs : response + refs + target;
}

// responseData -> c0 -> c1 -> ... -> cN, the text in cN; `reversed` defines cN first.
std::string chain(std::size_t n, bool reversed) {
    std::string out = "<zel2:zelRequestResponse><responseData href=\"#c0\"/>"
                      "</zel2:zelRequestResponse>";
    std::vector<std::string> links;
    for (std::size_t i = 0; i < n; ++i)
        links.push_back("<c id=\"c" + std::to_string(i) + "\" xsi:type=\"xsd:string\" href=\"#c" +
                        std::to_string(i + 1) + "\"/>");
    links.push_back("<c id=\"c" + std::to_string(n) + "\" xsi:type=\"xsd:string\">end</c>");
    if (reversed)
        std::reverse(links.begin(), links.end());
    for (const std::string &l : links)
        out += l;
    return out;
}

// `count` strings, each with an id.
std::string manyIds(std::size_t count) {
    std::string out = "<zel2:zelRequestResponse><responseData>ids</responseData>"
                      "</zel2:zelRequestResponse>";
    out.reserve(count * 44);
    for (std::size_t i = 0; i < count; ++i)
        out += "<v id=\"v" + std::to_string(i) + "\" xsi:type=\"xsd:string\">x</v>";
    return out;
}

// `count` strings with an id, each referred to once.
std::string referencedIds(std::size_t count) {
    std::string out = "<zel2:zelRequestResponse><responseData>ids</responseData>"
                      "</zel2:zelRequestResponse>";
    out.reserve(count * 84);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string id = "v" + std::to_string(i);
        out += "<r xsi:type=\"xsd:string\" href=\"#" + id + "\"/><v id=\"" + id +
               "\" xsi:type=\"xsd:string\">x</v>";
    }
    return out;
}

class AnswerStructure : public ::testing::TestWithParam<StructureCase> {};

TEST_P(AnswerStructure, EndsInBoundedTimeAndMemory) {
    LoopbackServer server(60);
    const std::string envelope = zeltest::soap11Envelope(GetParam().body());
    const std::uint64_t maxAnswer = GetParam().maxAnswer;
    ASSERT_LT(envelope.size(), maxAnswer);
    server.enqueue(connectAnswer());
    server.enqueue(answer(envelope));
    SOAP_comms context(target(server, {std::to_string(maxAnswer), "5"}).c_str(), nullptr, nullptr);
    const char *slot = nullptr;
    context.useTextSlot(&slot);
    ASSERT_EQ(ZEL_COMMS_CONNECTED, context.connect());
    // The operation's own peak: what the process held at its peak beyond what it held before
    // (the test's copies of the answer included).
    const std::uint64_t before = currentMemoryBytes();
    const auto start = std::chrono::steady_clock::now();
    const int32_t result = context.sendRequest(ZEL_COMMS_REQUEST_GENERAL, "hello", false);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string text = slot != nullptr ? slot : "";
    const std::uint64_t peak = peakMemoryBytes();
    const std::uint64_t growth = peak > before ? peak - before : 0;
    std::printf("%s: %zu bytes, %.2f s, process peak %.1f MiB, %.1f MiB above the start\n",
                GetParam().name, envelope.size(), seconds, static_cast<double>(peak) / kMiB,
                static_cast<double>(growth) / kMiB);
    if (GetParam().fails) {
        EXPECT_EQ(ZEL_COMMS_FAILED, result);
        EXPECT_EQ(ZEL_COMMS_ERR_REQUEST, context.lastErrorNumber());
        EXPECT_NE(std::string::npos, text.find("\"Out of memory\"")) << text;
        EXPECT_NE(std::string::npos,
                  text.find("Reading the answer needed more than the budget of " +
                            std::to_string(2 * maxAnswer / kMiB + 16) +
                            " MiB on the memory of one operation"))
            << text;
    } else {
        EXPECT_EQ(ZEL_COMMS_RESPONSE_RECEIVED, result) << text;
        EXPECT_EQ(GetParam().response, context.responseText());
    }
    EXPECT_LT(seconds, 6.0);
    EXPECT_LT(growth, 2 * maxAnswer + 32 * kMiB);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerStructure,
    ::testing::Values(
        StructureCase{"ReferencesToReferences1000",
                      [] { return referencesToReferences(1000, kMiB, false); }, true, ""},
        StructureCase{"ReferencesToReferences3000",
                      [] { return referencesToReferences(3000, kMiB, false); }, true, ""},
        StructureCase{"TargetFirst", [] { return referencesToReferences(1000, kMiB, true); }, true,
                      ""},
        StructureCase{
            "ThroughTheResponseType",
            [] { return referencesToReferences(1000, kMiB, false, "zel2:zelRequestResponse"); },
            true, ""},
        StructureCase{"Chain4000", [] { return chain(4000, false); }, false, "end"},
        StructureCase{"Chain4000Reversed", [] { return chain(4000, true); }, false, "end"},
        StructureCase{"Chain40000", [] { return chain(40000, false); }, false, "end"},
        // 8.5 MB of ids, read within the default MaxAnswerSize (64 MiB) and its budget.
        StructureCase{"Ids200000", [] { return manyIds(200000); }, false, "ids", 64 * kMiB},
        StructureCase{"Ids100000Referenced", [] { return referencedIds(100000); }, false, "ids",
                      64 * kMiB},
        // Within the budget: each of 8 references copies the 1 MiB string once.
        StructureCase{"ReferencesToReferencesWithinTheBudget",
                      [] { return referencesToReferences(8, kMiB, false); }, false, "x"}),
    [](const ::testing::TestParamInfo<StructureCase> &row) { return std::string(row.param.name); });

// Chains of references that close on themselves never complete a value: the answer fails as an
// invalid reference, however long the cycle, in bounded time.
struct CycleCase {
    const char *name;
    std::size_t length; // ids in the cycle
};

void PrintTo(const CycleCase &c, std::ostream *os) {
    *os << c.name;
}

class ReferenceCycle : public ::testing::TestWithParam<CycleCase> {};

TEST_P(ReferenceCycle, FailsAsAnInvalidReference) {
    LoopbackServer server(60);
    const std::size_t n = GetParam().length;
    std::string body = "<zel2:zelRequestResponse><responseData href=\"#c0\"/>"
                       "</zel2:zelRequestResponse>";
    for (std::size_t i = 0; i < n; ++i)
        body += "<c id=\"c" + std::to_string(i) + "\" xsi:type=\"xsd:string\" href=\"#c" +
                std::to_string((i + 1) % n) + "\"/>";
    const Outcome out =
        run(server, Operation::Request, answer(zeltest::soap11Envelope(body)), {"", "5"});
    EXPECT_EQ(ZEL_COMMS_FAILED, out.result);
    EXPECT_EQ(ZEL_COMMS_ERR_REQUEST, out.lastError);
    EXPECT_NE(std::string::npos, out.faultText.find("incompatible object type id-ref #c"))
        << out.faultText;
    EXPECT_LT(out.seconds, 6.0);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReferenceCycle,
                         ::testing::Values(CycleCase{"Self", 1}, CycleCase{"Two", 2},
                                           CycleCase{"Long", 20000}),
                         [](const ::testing::TestParamInfo<CycleCase> &row) {
                             return std::string(row.param.name);
                         });

// A few references, each copying a value once, stay within the bound and are resolved.
TEST(References, WithinTheBoundAreResolved) {
    LoopbackServer server(60);
    const std::string body = zeltest::soap11Envelope(
        "<zel2:zelRequestResponse><responseData href=\"#d\"/></zel2:zelRequestResponse>"
        "<r xsi:type=\"xsd:string\" href=\"#d\"/><d id=\"d\" xsi:type=\"xsd:string\">" +
        std::string(512 * 1024, 'b') + "</d>");
    server.enqueue(connectAnswer());
    server.enqueue(answer(body));
    SOAP_comms context(target(server).c_str(), nullptr, nullptr);
    const char *slot = nullptr;
    context.useTextSlot(&slot);
    ASSERT_EQ(ZEL_COMMS_CONNECTED, context.connect());
    EXPECT_EQ(ZEL_COMMS_RESPONSE_RECEIVED,
              context.sendRequest(ZEL_COMMS_REQUEST_GENERAL, "hello", false));
    EXPECT_EQ(512u * 1024, context.responseText().size());
}

// A Content-Length above the bound fails before a byte of the body is read: 2 GiB announced
// against the default bound of 64 MiB, and 1 GiB against a configured 1 MiB.
struct AnnouncedCase {
    const char *name;
    std::string maxAnswerSize;
    std::string announced;
    std::string bound;
};

void PrintTo(const AnnouncedCase &c, std::ostream *os) {
    *os << c.name;
}

class AnnouncedLength : public ::testing::TestWithParam<AnnouncedCase> {};

TEST_P(AnnouncedLength, AboveTheBoundFailsBeforeReading) {
    LoopbackServer server(60);
    CannedResponse hostile;
    hostile.bytes =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + GetParam().announced +
        "\r\n\r\n" + std::string(2 * kMiB, ' ');
    const Outcome out = run(server, Operation::Request, hostile, {GetParam().maxAnswerSize, ""});
    EXPECT_EQ(ZEL_COMMS_FAILED, out.result);
    EXPECT_EQ(ZEL_COMMS_ERR_REQUEST, out.lastError);
    EXPECT_NE(std::string::npos,
              out.faultText.find("The answer announces " + GetParam().announced +
                                 " bytes (Content-Length), more than the bound of " +
                                 GetParam().bound + " on an answer's size (MaxAnswerSize)"))
        << out.faultText;
    EXPECT_LT(out.seconds, 10.0);
    EXPECT_LT(peakMemoryBytes(), 256 * kMiB);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, AnnouncedLength,
    ::testing::Values(AnnouncedCase{"Default", "", "2147483648", "64 MiB"},
                      AnnouncedCase{"Configured", "1048576", "1073741824", "1 MiB"}),
    [](const ::testing::TestParamInfo<AnnouncedCase> &row) { return std::string(row.param.name); });

// A chunked stream that promises 2 GiB in one chunk fails when it passes the bound (4 MiB here),
// not when the promise ends.
TEST(Stream, PastTheBoundFailsAtTheBound) {
    LoopbackServer server(60);
    CannedResponse hostile;
    hostile.bytes =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n"
        "80000000\r\n" +
        zeltest::soap11Envelope("").substr(0, 200) + std::string(6 * kMiB, 'z');
    const Outcome out = run(server, Operation::Request, hostile, {"4194304", ""});
    EXPECT_EQ(ZEL_COMMS_FAILED, out.result);
    EXPECT_EQ(ZEL_COMMS_ERR_REQUEST, out.lastError);
    EXPECT_NE(std::string::npos,
              out.faultText.find(
                  "The answer grew past the bound of 4 MiB on an answer's size (MaxAnswerSize)"))
        << out.faultText;
    EXPECT_LT(out.seconds, 20.0);
    EXPECT_LT(peakMemoryBytes(), 256 * kMiB);
}

// A body trickled at about 1.3 KB/s keeps the minimum rate (1 KiB/s) but not the operation's
// time bound of 2 s: it fails at the bound, not when the server stops.
TEST(SlowBody, AboveTheMinimumRateFailsAtTheOperationBound) {
    LoopbackServer server(60);
    const std::string text(20000, 'q');
    CannedResponse hostile = dataAnswer(text);
    hostile.trickleBytes = 13;
    hostile.trickleIntervalMs = 10;
    const Outcome out = run(server, Operation::Request, hostile, {"", "2"});
    EXPECT_EQ(ZEL_COMMS_FAILED, out.result);
    EXPECT_EQ(ZEL_COMMS_ERR_REQUEST, out.lastError);
    EXPECT_NE(std::string::npos,
              out.faultText.find("The operation took longer than the bound of 2 s on one "
                                 "operation (OperationTimeout)"))
        << out.faultText;
    // The failure comes at the bound (the read that crosses it returns within a trickle step).
    EXPECT_GE(out.seconds, 1.9);
    EXPECT_LT(out.seconds, 6.0);
}

// Markup declarations fail the answer; the same characters inside a comment, a CDATA section or
// escaped text are no declaration.
struct MarkupCase {
    const char *name;
    std::string prolog;       // between the XML declaration and the envelope
    std::string responseData; // content of responseData
    bool fails;
    std::string response; // the response text when it does not fail
};

void PrintTo(const MarkupCase &c, std::ostream *os) {
    *os << c.name;
}

class Markup : public ::testing::TestWithParam<MarkupCase> {};

TEST_P(Markup, DeclarationsFailTheAnswer) {
    LoopbackServer server(60);
    std::string envelope = zeltest::soap11Envelope("<zel2:zelRequestResponse><responseData>" +
                                                   GetParam().responseData +
                                                   "</responseData></zel2:zelRequestResponse>");
    const std::size_t afterDeclaration = envelope.find("?>") + 2;
    envelope.insert(afterDeclaration, GetParam().prolog);
    server.enqueue(connectAnswer());
    server.enqueue(answer(envelope));
    SOAP_comms context(target(server).c_str(), nullptr, nullptr);
    const char *slot = nullptr;
    context.useTextSlot(&slot);
    ASSERT_EQ(ZEL_COMMS_CONNECTED, context.connect());
    const int32_t result = context.sendRequest(ZEL_COMMS_REQUEST_GENERAL, "hello", false);
    if (GetParam().fails) {
        EXPECT_EQ(ZEL_COMMS_FAILED, result);
        EXPECT_EQ(ZEL_COMMS_ERR_REQUEST, context.lastErrorNumber());
        ASSERT_NE(nullptr, slot);
        EXPECT_NE(std::string::npos,
                  std::string(slot).find("The answer holds a document type declaration"))
            << slot;
    } else {
        EXPECT_EQ(ZEL_COMMS_RESPONSE_RECEIVED, result);
        EXPECT_EQ(GetParam().response, context.responseText());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Markup,
    ::testing::Values(
        MarkupCase{"DoctypeWithEntity", "<!DOCTYPE x [<!ENTITY e \"boom\">]>", "&e;", true, ""},
        MarkupCase{"DoctypeAlone", "\n<!DOCTYPE SOAP-ENV:Envelope>\n", "text", true, ""},
        MarkupCase{"DeclarationInBody", "", "a<!ENTITY e \"boom\">b", true, ""},
        MarkupCase{"InComment", "<!-- <!DOCTYPE x> -->", "text", false, "text"},
        MarkupCase{"InCData", "", "<![CDATA[<!DOCTYPE x>]]>", false, "<!DOCTYPE x>"},
        MarkupCase{"Escaped", "", "&lt;!DOCTYPE x&gt;", false, "<!DOCTYPE x>"}),
    [](const ::testing::TestParamInfo<MarkupCase> &row) { return std::string(row.param.name); });

} // namespace
