// The local activation service, driven over loopback with the generated proxy
// and the runtime's own socket transport.
#include "activation_service.h"

#include "soapActivationBindingProxy.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using zeltest::ActivationService;

namespace {

// A proxy aimed at the service, in the library's mode.
class Client : public ActivationBindingProxy {
public:
    explicit Client(const ActivationService &service)
        : ActivationBindingProxy(SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING),
          endpoint_(service.endpoint()) {
        // The proxy keeps only this pointer, so the text has to live in endpoint_ as long as the
        // proxy does.
        soap_endpoint = endpoint_.c_str();
        // Positive timeouts are seconds in gSOAP. A service that stops answering then fails the
        // test instead of hanging it.
        connect_timeout = 10;
        send_timeout = 30;
        recv_timeout = 30;
    }

    // EXPECT rather than ASSERT, because a GoogleTest ASSERT cannot be used in a function that
    // returns a value. A failed connect is recorded and the test goes on with whatever handle it
    // has.
    ULONG64 connect() {
        ULONG64 handle = 0;
        EXPECT_EQ(SOAP_OK, zelConnect(10, handle));
        return handle;
    }
    std::string receive(ULONG64 handle) {
        // The starting text tells an empty answer apart from an output that was never written.
        std::string out = "untouched";
        EXPECT_EQ(SOAP_OK, zelReceiveDataRequest(handle, out));
        return out;
    }
    const char *faultCode() { return *soap_faultcode(this); }

private:
    std::string endpoint_;
};

// The four request operations, called by number.
int requestOp(Client &c, int op, ULONG64 h, const std::string &text, std::string &out) {
    // The first three operations pass true for the blocking flag and zelRequest passes false,
    // which the log test sees as block=1 and block=0.
    switch (op) {
    case 0:
        return c.zelActivateRequest(h, text, true, out);
    case 1:
        return c.zelReturnRequest(h, text, true, out);
    case 2:
        return c.zelRepairRequest(h, text, true, out);
    default:
        return c.zelRequest(h, text, false, out);
    }
}
// Indexed by the same numbers as the switch in requestOp, so the two must keep one order.
const char *const kOpNames[] = {"zelActivateRequest", "zelReturnRequest", "zelRepairRequest",
                                "zelRequest"};

// Handles are counted for the whole service, not for each client: a gets 1001 and 1003, b gets
// 1002 in between. The older handle can still be disconnected after a newer one was given.
TEST(ActivationService, ConnectGivesIncreasingHandles) {
    ActivationService service;
    Client a(service), b(service);
    EXPECT_EQ(1001u, a.connect());
    EXPECT_EQ(1002u, b.connect());
    EXPECT_EQ(1003u, a.connect());
    bool dummy = false;
    EXPECT_EQ(SOAP_OK, a.zelDisconnect(1001, dummy));
    EXPECT_TRUE(dummy);
}

// A text starting with "!" is a directive for the service, any other comes back after "echo:".
// Values are percent-decoded after the directive is split at its semicolons, so
// "!reply=done%3B%20ok" answers "done; ok" and is not cut at the %3B.
TEST(ActivationService, AnswersEveryRequestOperation) {
    const struct {
        std::string request, response;
    } cases[] = {
        {"hello", "echo:hello"},
        {"", "echo:"},
        {"!reply=done%3B%20ok", "done; ok"},
        {"!reply=", ""},
        {"!delay=1;reply=late", "late"},
        {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9D\x84\x9E &<>\"' \t\n&amp;",
         "echo:h\xC3\xA9llo \xE2\x82\xAC \xF0\x9D\x84\x9E &<>\"' \t\n&amp;"},
        {"!reply=%C3%A9%26%3C", "\xC3\xA9&<"},
    };
    ActivationService service;
    Client c(service);
    const ULONG64 h = c.connect();
    // Four operations with seven texts make 28 calls on one handle, so an answer must leave
    // nothing behind for the next call.
    for (int op = 0; op < 4; ++op) {
        for (const auto &tc : cases) {
            SCOPED_TRACE(std::string(kOpNames[op]) + " " + tc.request);
            std::string out = "untouched";
            ASSERT_EQ(SOAP_OK, requestOp(c, op, h, tc.request, out));
            EXPECT_EQ(tc.response, out);
            // The proxy takes the version from the answer: 1 is SOAP 1.1, 2 is SOAP 1.2.
            EXPECT_EQ(1, c.version);
        }
    }
}

TEST(ActivationService, LargeTextsRoundTrip) {
    std::string text;
    // Each repeat is 10 bytes, so the text ends at 4194310 bytes, just past 4 MiB, with a two-byte
    // character and markup characters to escape throughout.
    while (text.size() < 4 * 1024 * 1024)
        text += "caf\xC3\xA9 &<> ";
    ActivationService service;
    Client c(service);
    const ULONG64 h = c.connect();
    std::string out;
    ASSERT_EQ(SOAP_OK, c.zelRequest(h, text, true, out));
    // EXPECT_TRUE instead of EXPECT_EQ, which would print both texts of over 4 MiB on a failure.
    EXPECT_TRUE(out == "echo:" + text) << "response of " << out.size() << " bytes differs";
}

// With polls=3 the request itself and the first two receives give an empty text, and the third
// gives the reply. Without a reply part the response is the echo of the whole directive, and
// polls=-1 is never ready.
TEST(ActivationService, PolledResponseIsReadyAtTheNthReceive) {
    ActivationService service;
    Client c(service);
    const ULONG64 h = c.connect();
    EXPECT_EQ("", c.receive(h)); // nothing pending

    std::string out = "untouched";
    ASSERT_EQ(SOAP_OK, c.zelRequest(h, "!polls=3;reply=ready", true, out));
    EXPECT_EQ("", out);
    EXPECT_EQ("", c.receive(h));
    EXPECT_EQ("", c.receive(h));
    EXPECT_EQ("ready", c.receive(h));
    EXPECT_EQ("", c.receive(h)); // delivered once

    ASSERT_EQ(SOAP_OK, c.zelActivateRequest(h, "!polls=1", true, out));
    EXPECT_EQ("", out);
    EXPECT_EQ("echo:!polls=1", c.receive(h));

    ASSERT_EQ(SOAP_OK, c.zelRepairRequest(h, "!polls=-1;reply=never", true, out));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ("", c.receive(h));

    // Pending responses belong to their handle.
    const ULONG64 other = c.connect();
    ASSERT_EQ(SOAP_OK, c.zelRequest(other, "!polls=1;reply=mine", true, out));
    // The first handle still has its never-ready response here, so an empty text shows that it
    // does not get the one meant for the other handle.
    EXPECT_EQ("", c.receive(h));
    EXPECT_EQ("mine", c.receive(other));
}

// One scripted fault and what the proxy must report for it: error is the call's return value, code
// and string are the fault's texts, and a null detail means that the fault must carry none.
struct FaultCase {
    bool soap12;
    std::string request;
    int error;
    std::string code, string;
    const char *detail;
};

// The request text with every character other than a letter or digit as "_": a stable name.
std::string caseName(const FaultCase &tc) {
    std::string name = tc.soap12 ? "Soap12_" : "Soap11_";
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    for (char c : tc.request)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

void PrintTo(const FaultCase &tc, std::ostream *os) {
    *os << caseName(tc);
}

class ActivationServiceFault : public ::testing::TestWithParam<FaultCase> {};

// The fault has to survive the whole way back: the return value, a cleared output, the version,
// and the code, string and detail texts.
TEST_P(ActivationServiceFault, ReadBackThroughTheProxy) {
    const FaultCase &tc = GetParam();
    ActivationService service(tc.soap12 ? std::vector<std::string>{"--soap12"}
                                        : std::vector<std::string>{});
    Client c(service);
    const ULONG64 h = c.connect();
    std::string out = "untouched";
    EXPECT_EQ(tc.error, c.zelRequest(h, tc.request, true, out));
    EXPECT_EQ("", out);
    EXPECT_EQ(tc.soap12 ? 2 : 1, c.version);
    // ASSERT stops the test here, since comparing a std::string with a null pointer in the next
    // check would be undefined.
    ASSERT_NE(nullptr, c.faultCode());
    EXPECT_EQ(tc.code, c.faultCode());
    ASSERT_NE(nullptr, c.soap_fault_string());
    EXPECT_EQ(tc.string, c.soap_fault_string());
    if (tc.detail) {
        ASSERT_NE(nullptr, c.soap_fault_detail());
        EXPECT_STREQ(tc.detail, c.soap_fault_detail());
    } else {
        EXPECT_EQ(nullptr, c.soap_fault_detail());
    }
    // The connection closes after a fault; the next call opens a new one.
    EXPECT_EQ("echo:again", (c.zelRequest(h, "again", true, out), out));
}

// Server and Receiver codes come back as SOAP_SVR_FAULT, Client and Sender codes as
// SOAP_CLI_FAULT. A directive the service cannot read is the caller's fault, named Client in SOAP
// 1.1 and Sender in SOAP 1.2. A fault without a string of its own gets "scripted fault".
const FaultCase kFaults[] = {
    {false, "!fault=SOAP-ENV:Server;string=boom;detail=%3Cwhy%20a=%221%22%3Eno%3C/why%3E",
     SOAP_SVR_FAULT, "SOAP-ENV:Server", "boom", "<why a=\"1\">no</why>"},
    {false, "!fault=SOAP-ENV:Client;string=bad%20input", SOAP_CLI_FAULT, "SOAP-ENV:Client",
     "bad input", nullptr},
    {false, "!fault=SOAP-ENV:Server", SOAP_SVR_FAULT, "SOAP-ENV:Server", "scripted fault", nullptr},
    {false, "!bogus", SOAP_CLI_FAULT, "SOAP-ENV:Client", "bad directive: unknown directive 'bogus'",
     nullptr},
    {false, "!polls=0", SOAP_CLI_FAULT, "SOAP-ENV:Client",
     "bad directive: polls must be a number from 1 up, or -1 (never ready)", nullptr},
    {true, "!fault=SOAP-ENV:Receiver;string=%C3%A9chec;detail=%3Cd%3Ex%3C/d%3E", SOAP_SVR_FAULT,
     "SOAP-ENV:Receiver",
     "\xC3\xA9"
     "chec",
     "<d>x</d>"},
    {true, "!fault=SOAP-ENV:Sender;string=no", SOAP_CLI_FAULT, "SOAP-ENV:Sender", "no", nullptr},
    {true, "!reply=x;string=y", SOAP_CLI_FAULT, "SOAP-ENV:Sender",
     "bad directive: string and detail need fault=CODE", nullptr},
};
INSTANTIATE_TEST_SUITE_P(Scripted, ActivationServiceFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase> &row) {
                             // The index keeps names unique when two requests differ only in
                             // replaced characters: "!bogus", the fourth row, becomes
                             // "Soap11__bogus_3".
                             return caseName(row.param) + "_" + std::to_string(row.index);
                         });

// The request succeeds and the first receive is empty; the fault takes the place of the answer at
// the second. It is delivered once, so the receive after it is empty again and not a second fault.
TEST(ActivationService, PolledFaultComesAtTheReadyReceive) {
    ActivationService service;
    Client c(service);
    const ULONG64 h = c.connect();
    std::string out;
    ASSERT_EQ(SOAP_OK, c.zelRequest(h, "!polls=2;fault=SOAP-ENV:Server;string=late", true, out));
    EXPECT_EQ("", c.receive(h));
    out = "untouched";
    EXPECT_EQ(SOAP_SVR_FAULT, c.zelReceiveDataRequest(h, out));
    EXPECT_EQ("", out);
    EXPECT_STREQ("late", c.soap_fault_string());
    EXPECT_EQ("", c.receive(h));
}

TEST(ActivationService, Soap12AnswersAreReadAsVersion2) {
    ActivationService service({"--soap12"});
    Client c(service);
    const ULONG64 h = c.connect();
    EXPECT_EQ(1001u, h);
    EXPECT_EQ(2, c.version);
    for (const char *text : {"one", "two"}) { // both on one connection
        std::string out;
        ASSERT_EQ(SOAP_OK, c.zelRequest(h, text, true, out));
        EXPECT_EQ(std::string("echo:") + text, out);
        EXPECT_EQ(2, c.version);
    }
    bool dummy = false;
    EXPECT_EQ(SOAP_OK, c.zelDisconnect(h, dummy));
    EXPECT_TRUE(dummy);
}

TEST(ActivationService, FailConnectAndFailDisconnect) {
    {
        ActivationService service({"--fail-connect"});
        Client c(service);
        // A value other than 0, so that the clearing can be seen; dummy below starts as true for
        // the same reason.
        ULONG64 h = 77;
        EXPECT_EQ(SOAP_SVR_FAULT, c.zelConnect(10, h));
        EXPECT_EQ(0u, h); // a failed receive clears the output
        EXPECT_STREQ("SOAP-ENV:Server", c.faultCode());
        EXPECT_STREQ("connect refused (--fail-connect)", c.soap_fault_string());
    }
    {
        ActivationService service({"--fail-disconnect"});
        Client c(service);
        const ULONG64 h = c.connect();
        bool dummy = true;
        EXPECT_EQ(SOAP_SVR_FAULT, c.zelDisconnect(h, dummy));
        EXPECT_FALSE(dummy);
        EXPECT_STREQ("disconnect refused (--fail-disconnect)", c.soap_fault_string());
    }
}

TEST(ActivationService, KeepsOneConnectionAndLogsEveryOperation) {
    ActivationService service({"--log-connections"});
    Client c(service);
    const ULONG64 h = c.connect();
    std::string out;
    for (int op = 0; op < 4; ++op)
        ASSERT_EQ(SOAP_OK, requestOp(c, op, h, "a b%\xC3\xA9", out));
    ASSERT_EQ(SOAP_OK, c.zelRequest(h, "!polls=1;reply=x", true, out));
    EXPECT_EQ("x", c.receive(h));
    bool dummy = false;
    ASSERT_EQ(SOAP_OK, c.zelDisconnect(h, dummy));

    // The whole log is compared, so the single "connection 1" line proves that all seven
    // operations after the connect used the same connection. The data is percent-encoded, which
    // keeps each operation on one line: "a b%" is logged as "a%20b%25".
    const std::vector<std::string> expected = {
        "connection 1",
        "zelConnect timeout=10",
        "zelActivateRequest handle=1001 block=1 data=a%20b%25%C3%A9",
        "zelReturnRequest handle=1001 block=1 data=a%20b%25%C3%A9",
        "zelRepairRequest handle=1001 block=1 data=a%20b%25%C3%A9",
        "zelRequest handle=1001 block=0 data=a%20b%25%C3%A9",
        "zelRequest handle=1001 block=1 data=!polls=1;reply=x",
        "zelReceiveDataRequest handle=1001",
        "zelDisconnect handle=1001",
    };
    EXPECT_EQ(expected, service.logLines());
}

TEST(ActivationService, ServesConnectionsConcurrently) {
    // Held by pointer so that the test can stop the service while the blocked thread is still
    // waiting for its answer.
    auto service =
        std::make_unique<ActivationService>(std::vector<std::string>{"--log-connections"});
    Client slow(*service);
    const ULONG64 h = slow.connect();
    // This answer waits until the service stops.
    std::thread blocked([&] {
        std::string out;
        slow.zelRequest(h, "!delay=600000", true, out);
    });
    // Waiting for the third line makes sure the slow request has reached the service before the
    // second client starts. Otherwise the quick one might be served first and prove nothing.
    while (service->logLines().size() < 3) // connection 1, zelConnect, zelRequest
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    Client quick(*service);
    quick.recv_timeout = 20; // fails instead of hanging if connections were served in turn
    std::string out;
    EXPECT_EQ(SOAP_OK, quick.zelRequest(quick.connect(), "quick", true, out));
    EXPECT_EQ("echo:quick", out);
    EXPECT_EQ("connection 2", service->logLines().at(3));

    service.reset(); // stopping ends the waiting answer
    // Joined only after the service has stopped. The other way round, the join would wait for the
    // slow client's own receive timeout of 30 seconds.
    blocked.join();
}

TEST(ActivationService, ManyClientsAtOnce) {
    constexpr int kClients = 8, kRounds = 20;
    ActivationService service;
    // Both vectors have their full size before a thread starts and each thread writes only its own
    // element, so no lock is needed.
    std::vector<ULONG64> handles(kClients);
    std::vector<int> good(kClients, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            Client c(service);
            ULONG64 h = 0;
            if (c.zelConnect(10, h) != SOAP_OK)
                return;
            handles[i] = h;
            for (int r = 0; r < kRounds; ++r) {
                // The handle and the round make each text unique, such as "1003/7", so an answer
                // delivered to the wrong client or in the wrong round does not match and is not
                // counted.
                const std::string mine = std::to_string(h) + "/" + std::to_string(r);
                std::string out = "x", polled = "x";
                if (c.zelRequest(h, "!polls=1;reply=" + mine, true, out) == SOAP_OK &&
                    out.empty() && c.zelReceiveDataRequest(h, polled) == SOAP_OK && polled == mine)
                    ++good[i];
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(kRounds, good[i]) << "client " << i;
    // The threads connect in no fixed order. Sorted, the handles must be 1001 to 1008, with no gap
    // and no duplicate; a client that failed to connect leaves a 0.
    std::sort(handles.begin(), handles.end());
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(1001u + i, handles[i]);
    // One connect and two operations in each of 20 rounds make 41 lines a client, 328 in all.
    // Connections are not logged without their option.
    EXPECT_EQ(size_t(kClients * (1 + 2 * kRounds)), service.logLines().size());
}

// Runs the service binary with `args` and returns its exit status and output.
int runService(const std::string &args, std::string &output) {
    // The command runs through the shell, so args may hold redirections, and error messages are
    // merged into the same output.
    FILE *p = ::popen((std::string(ZEL_SERVICE_PATH) + " " + args + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[512];
    output.clear();
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        output.append(buf, n);
    const int status = ::pclose(p);
    // -1 stands for a command that could not be started or was ended by a signal, and cannot be
    // mistaken for an exit status, which is never negative.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ActivationServiceCommandLine, RefusesBadOptions) {
    const struct {
        const char *args, *message;
    } cases[] = {
        {"--host 10.1.2.3", "--host must be a loopback address (127.0.0.0/8 or ::1), got "
                            "'10.1.2.3'"},
        {"--host 0.0.0.0", "--host must be a loopback address"},
        {"--host example.org", "--host must be a loopback address"},
        {"--port 70000", "--port needs a number from 0 to 65535, got '70000'"},
        {"--port", "--port needs a value"},
        {"--max-seconds -1", "--max-seconds needs a number"},
        {"--frobnicate", "unknown option '--frobnicate'"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.args);
        std::string output;
        EXPECT_EQ(2, runService(std::string(tc.args) + " </dev/null", output));
        EXPECT_NE(std::string::npos, output.find(tc.message)) << output;
        // Exactly one newline: a refused option gives a single message line and no usage text
        // after it.
        EXPECT_EQ(1u, std::count(output.begin(), output.end(), '\n')) << output;
    }
}

TEST(ActivationServiceCommandLine, StopsByItself) {
    for (const char *args : {"--exit-on-stdin-eof </dev/null", "--max-seconds 1 </dev/null",
                             "--host 127.0.0.2 --max-seconds 1"}) {
        SCOPED_TRACE(args);
        std::string output;
        EXPECT_EQ(0, runService(args, output));
        EXPECT_EQ(0u, output.rfind("listening on 127.0.0.", 0)) << output;
    }
}

TEST(ActivationServiceCommandLine, HelpListsTheOptions) {
    std::string output;
    EXPECT_EQ(0, runService("--help", output));
    for (const char *option : {"--port", "--host", "--soap12", "--log", "--fail-connect",
                               "--fail-disconnect", "--max-seconds", "--exit-on-stdin-eof"})
        EXPECT_NE(std::string::npos, output.find(option)) << option;
}

} // namespace
