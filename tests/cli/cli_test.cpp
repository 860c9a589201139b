// The command-line client as a user runs it: the built program against the
// local activation service, checked by exit status and output, with its
// output to files and at a pseudo-terminal.
#include "activation_service.h"
#include "loopback_server.h"
#include <ostream>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

// The command line of the client under test: its path, then args.
std::vector<std::string> commandLine(const std::vector<std::string> &args,
                                     const char *program = ZEL_CLI_PATH) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// The argv of a command line for exec (pointing into it), ending with a null.
std::vector<char *> argvOf(std::vector<std::string> &line) {
    std::vector<char *> argv;
    for (auto &a : line)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return argv;
}

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A scratch directory that goes away with the test.
class ScratchDir {
public:
    ScratchDir() {
        char name[] = "/tmp/zelcomms-cli-test-XXXXXX";
        const char *made = ::mkdtemp(name);
        path_ = made ? made : "/tmp";
    }
    ~ScratchDir() {
        for (const auto &f : files_)
            ::unlink(f.c_str());
        ::rmdir(path_.c_str());
    }
    std::string file(const std::string &name, const std::string &content) {
        std::string p = path_ + "/" + name;
        writeAll(p, content);
        files_.push_back(p);
        return p;
    }
    std::string path(const std::string &name) {
        std::string p = path_ + "/" + name;
        files_.push_back(p);
        return p;
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

struct Outcome {
    int exitStatus = -1;
    std::string out, err;
};

// The client as a child process: standard input from a file, standard output
// and error into files. Killed after a minute so a hang fails the test
// instead of the run.
// With closedStdout the client starts with descriptor 1 closed (`>&-`); with stdoutPath its
// standard output goes there (/dev/full). `program` runs instead of the client.
class Client {
public:
    Client(ScratchDir &dir, const std::vector<std::string> &args, const std::string &input,
           bool closedStdout = false, const std::string &stdoutPath = "",
           const char *program = ZEL_CLI_PATH)
        : outPath_(dir.path("stdout")), errPath_(dir.path("stderr")) {
        std::string inPath = dir.file("stdin", input);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
        if (closedStdout)
            posix_spawn_file_actions_addclose(&actions, 1);
        else if (!stdoutPath.empty())
            posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY, 0);
        else
            posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The test runner may have started us with SIGINT ignored.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults, none;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        std::vector<std::string> all = commandLine(args, program);
        std::vector<char *> argv = argvOf(all);
        int rc = ::posix_spawn(&pid_, program, &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << program << ": " << rc;
            pid_ = -1;
        }
    }
    ~Client() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool stderrShows(const std::string &needle, int timeoutMs = 30000) const {
        for (int waited = 0; waited < timeoutMs; waited += 10) {
            if (readAll(errPath_).find(needle) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void signal(int sig) const { ::kill(pid_, sig); }

    Outcome finish() {
        Outcome o;
        if (pid_ <= 0)
            return o;
        int status = 0;
        for (int waited = 0;; waited += 10) {
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_)
                break;
            if (waited > 60000) {
                ADD_FAILURE() << "the client did not end within a minute";
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        o.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        o.out = readAll(outPath_);
        o.err = readAll(errPath_);
        return o;
    }

private:
    std::string outPath_, errPath_;
    pid_t pid_ = -1;
};

Outcome runClient(ScratchDir &dir, const std::vector<std::string> &args,
                  const std::string &input = "", bool closedStdout = false) {
    Client client(dir, args, input, closedStdout);
    return client.finish();
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------
// send: one row per way an exchange (or its command line) can end.

enum class Target { Service, Missing, WithoutUri, None, RefusedPort };

struct SendCase {
    const char *name;
    Target target;
    std::vector<std::string> args;
    std::string request; // on standard input
    int exitStatus;
    std::string out;                // exact standard output
    std::vector<std::string> inErr; // parts of standard error
};

const SendCase kSendCases[] = {
    {"Response",
     Target::Service,
     {"--type", "activate"},
     "hello",
     0,
     "echo:hello",
     {"OPENED(6) -> CONNECTED(7)", "CONNECTED(7) -> RESPONSE_RECEIVED(11)"}},
    {"ResponseAfterPolls",
     Target::Service,
     {"--type", "return", "--poll-ms", "20"},
     "!polls=3;reply=ready",
     0,
     "ready",
     {"CONNECTED(7) -> AWAITING_RESPONSE(8)", "AWAITING_RESPONSE(8) -> POLLING(9)",
      "NO_RESPONSE(10) -> POLLING(9)", "POLLING(9) -> RESPONSE_RECEIVED(11)"}},
    {"Fault",
     Target::Service,
     {"--type", "general"},
     "!fault=SOAP-ENV:Server;string=refused%20here;detail=<why>closed</why>",
     1,
     "",
     {"CONNECTED(7) -> FAILED(0)", "error 32 ERR_REQUEST", "fault text:", "fault document:",
      "<FaultId>32</FaultId>", "refused here", "<why>closed</why>", "</ZelFault>",
      "zelcomms: to see how far this machine gets towards the service, run: zelcomms check "
      "--target "}},
    // A failure on the way to the service: the fault text opens with what failed, and the
    // client points at check.
    {"RefusedConnection",
     Target::RefusedPort,
     {"--type", "general"},
     "x",
     1,
     "",
     {"error 34 ERR_CONNECTION",
      "fault text:\nA connection to the server could not be established (HTTP client error "
      "12029) while connecting to the server 127.0.0.1:",
      "(Connection refused): SOAP 1.1 fault SOAP-ENV:Client[no subcode]\n\"An HTTP processing "
      "error occurred\"\nDetail: A connection to the server",
      "run: zelcomms check --target ",
      "; for support, send again with --trace FILE to record a trace"}},
    {"MissingTargetFile",
     Target::Missing,
     {"--type", "general"},
     "x",
     5,
     "",
     {"cannot read target file", "No such file or directory"}},
    {"TargetWithoutUri",
     Target::WithoutUri,
     {"--type", "general"},
     "x",
     1,
     "",
     {"error 30 ERR_TARGET", "{ Missing mandatory element: URI }."}},
    {"UnknownType",
     Target::Service,
     {"--type", "activation"},
     "x",
     2,
     "",
     {"unknown type 'activation'"}},
    {"MissingTargetOption", Target::None, {"--type", "general"}, "x", 2, "", {"missing --target"}},
    {"UnknownOption",
     Target::Service,
     {"--type", "general", "--bogus"},
     "x",
     2,
     "",
     {"unknown option '--bogus'"}},
    {"UnreadableRequestFile",
     Target::Service,
     {"--type", "general", "--request", "/nonexistent/request.txt"},
     "",
     5,
     "",
     {"cannot read request file '/nonexistent/request.txt'"}},
    {"MaxPollsExceeded",
     Target::Service,
     {"--type", "return", "--poll-ms", "10", "--max-polls", "2"},
     "!polls=-1",
     4,
     "",
     {"no response after 2 polls"}},
    {"DeadlinePassed",
     Target::Service,
     {"--type", "return", "--poll-ms", "20", "--deadline", "0.2"},
     "!polls=-1",
     4,
     "",
     {"--deadline"}},
};

class SendTest : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendTest, ExitStatusAndOutput) {
    const SendCase &c = GetParam();
    zeltest::ActivationService service;
    ScratchDir dir;
    std::vector<std::string> args = {"send"};
    switch (c.target) {
    case Target::Service:
        args.insert(args.end(), {"--target", dir.file("target.xml", service.targetDescription())});
        break;
    case Target::Missing:
        args.insert(args.end(), {"--target", dir.path("no-such-target.xml")});
        break;
    case Target::WithoutUri:
        args.insert(args.end(),
                    {"--target", dir.file("target.xml", "<Target><Timeout>10</Timeout></Target>")});
        break;
    case Target::None:
        break;
    case Target::RefusedPort:
        args.insert(
            args.end(),
            {"--target", dir.file("target.xml", "<Target><URI>http://127.0.0.1:" +
                                                    std::to_string(zeltest::unusedLoopbackPort()) +
                                                    "/activation</URI></Target>")});
        break;
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = runClient(dir, args, c.request);
    EXPECT_EQ(o.exitStatus, c.exitStatus) << o.err;
    EXPECT_EQ(o.out, c.out);
    for (const auto &part : c.inErr)
        EXPECT_TRUE(contains(o.err, part)) << "stderr lacks '" << part << "':\n" << o.err;
    EXPECT_FALSE(contains(o.err, "runtime error")) << o.err; // sanitizer reports
}

// Test names carry the case; keep gtest from dumping the bytes of the case.
void PrintTo(const SendCase &c, std::ostream *os) {
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cli, SendTest, ::testing::ValuesIn(kSendCases),
                         [](const auto &param) { return std::string(param.param.name); });

// Each type reaches its own operation, --block is passed on, and the
// context is closed with a disconnect.
TEST(CliSend, RequestTypesReachTheirOperations) {
    const struct {
        const char *type;
        const char *operation;
    } kTypes[] = {{"activate", "zelActivateRequest"},
                  {"return", "zelReturnRequest"},
                  {"repair", "zelRepairRequest"},
                  {"general", "zelRequest"}};
    for (const auto &t : kTypes) {
        SCOPED_TRACE(t.type);
        zeltest::ActivationService service;
        ScratchDir dir;
        std::string target = dir.file("target.xml", service.targetDescription());
        std::string request = dir.file("request.txt", "ping");
        Outcome o = runClient(
            dir, {"send", "--target", target, "--type", t.type, "--block", "--request", request});
        EXPECT_EQ(o.exitStatus, 0) << o.err;
        EXPECT_EQ(o.out, "echo:ping");
        std::vector<std::string> log = service.logLines();
        ASSERT_EQ(log.size(), 3u);
        EXPECT_TRUE(contains(log[0], "zelConnect")) << log[0];
        EXPECT_EQ(log[1].rfind(std::string(t.operation) + " ", 0), 0u) << log[1];
        EXPECT_TRUE(contains(log[1], "block=1")) << log[1];
        EXPECT_TRUE(contains(log[2], "zelDisconnect")) << log[2];
    }
}

// --trace FILE: the library's trace of the exchange in FILE (mode 0600); a file that cannot be
// written is named once on standard error, and the exchange goes on.
TEST(CliSend, TraceGoesToItsFileOrIsNamedOnce) {
    zeltest::ActivationService service;
    ScratchDir dir;
    const std::string target = dir.file("target.xml", service.targetDescription());
    const std::string trace = dir.path("exchange.trace");
    Outcome o =
        runClient(dir, {"send", "--target", target, "--type", "general", "--trace", trace}, "ping");
    EXPECT_EQ(o.exitStatus, 0) << o.err;
    EXPECT_EQ(o.out, "echo:ping");
    EXPECT_FALSE(contains(o.err, "trace")) << o.err;
    struct stat st {};
    ASSERT_EQ(::stat(trace.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(trace);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(contains(text, "* operation 3: POST ")) << text;
    EXPECT_TRUE(contains(text, "> SOAPAction: \"urn:#zelRequest\"")) << text;
    EXPECT_FALSE(contains(text, "ping")) << "no body without ZELCOMMS_TRACE_BODY=1\n" << text;

    const std::string missing = dir.path("missing") + "/exchange.trace";
    o = runClient(dir, {"send", "--target", target, "--type", "general", "--trace", missing},
                  "ping");
    EXPECT_EQ(o.exitStatus, 0) << o.err;
    EXPECT_EQ(o.out, "echo:ping");
    EXPECT_TRUE(contains(o.err, "zelcomms: warning: the trace file '" + missing +
                                    "' cannot be written (No such file or directory); the "
                                    "exchange goes on without a trace\n"))
        << o.err;
    EXPECT_EQ(o.err.find("the trace file"), o.err.rfind("the trace file")) << o.err;
}

// Ctrl-C while polling cancels, and the context is still closed. A response
// that the running poll fetches anyway is kept and printed.
TEST(CliSend, InterruptDuringPolling) {
    const struct {
        const char *request;
        const char *interruptAfter; // on standard error
        int exitStatus;
        const char *out;
        const char *inErr;
    } kCases[] = {
        {"!polls=-1", "POLLING(9) -> NO_RESPONSE(10)", 3, "", "cancelled"},
        // The second poll's receive is answered after 3 s: the signal comes
        // while it runs.
        {"!polls=2;delay=3000;reply=late", "NO_RESPONSE(10) -> POLLING(9)", 0, "late",
         "the response arrived before the cancel took effect"},
        // The same poll ends in a fault: the person cancelled, so the exit is 3.
        {"!polls=2;delay=3000;fault=SOAP-ENV:Server", "NO_RESPONSE(10) -> POLLING(9)", 3, "",
         "the running operation failed meanwhile: error 31 ERR_RECEIVE"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.request);
        zeltest::ActivationService service;
        ScratchDir dir;
        std::string target = dir.file("target.xml", service.targetDescription());
        Client client(dir, {"send", "--target", target, "--type", "return", "--poll-ms", "20"},
                      c.request);
        ASSERT_TRUE(client.stderrShows(c.interruptAfter));
        client.signal(SIGINT);
        Outcome o = client.finish();
        EXPECT_EQ(o.exitStatus, c.exitStatus) << o.err;
        EXPECT_EQ(o.out, c.out);
        EXPECT_TRUE(contains(o.err, c.inErr)) << o.err;
        // A poll was running when the signal came: it is waited for, and the notice says so.
        if (c.interruptAfter == std::string("NO_RESPONSE(10) -> POLLING(9)")) {
            EXPECT_TRUE(contains(o.err, "SIGINT received, cancelling; waiting for the running "
                                        "operation (up to "))
                << o.err;
        }
        std::vector<std::string> log = service.logLines();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().rfind("zelDisconnect", 0), 0u) << log.back();
    }
}

TEST(CliDemo, EveryStepBehaves) {
    ScratchDir dir;
    Outcome o = runClient(dir, {"demo", "--poll-ms", "20"});
    EXPECT_EQ(o.exitStatus, 0) << o.out << o.err;
    EXPECT_TRUE(contains(o.out, "4 of 4 steps behaved as expected")) << o.out;
    EXPECT_TRUE(contains(o.out, "<FaultId>32</FaultId>")) << o.out;
}

TEST(CliUsage, HelpVersionAndBadCommands) {
    const char *const kVersions[] = {"zelcomms 0.", "\nHTTP client: libcurl 7.",
                                     "\nTLS library: ", "\nSOAP runtime: gSOAP 2.8."};
    const struct {
        std::vector<std::string> args;
        int exitStatus;
        std::vector<std::string> inOut;
        const char *err; // exact standard error
    } kCases[] = {
        {{"--help"}, 0, {"usage: zelcomms <command>"}, ""},
        {{"send", "--help"}, 0, {"usage: zelcomms send", "-q, --quiet"}, ""},
        {{"demo", "--help"}, 0, {"usage: zelcomms demo"}, ""},
        {{"--version"}, 0, {std::begin(kVersions), std::end(kVersions)}, ""},
        {{"-V"}, 0, {std::begin(kVersions), std::end(kVersions)}, ""},
        {{}, 2, {}, nullptr},
        {{"fetch"}, 2, {}, "zelcomms: unknown command 'fetch'\nTry 'zelcomms --help'.\n"},
        {{"-x"}, 2, {}, "zelcomms: unknown option '-x'\nTry 'zelcomms --help'.\n"},
        {{"--quiet", "send"},
         2,
         {},
         "zelcomms: unknown option '--quiet'\nTry 'zelcomms --help'.\n"},
        {{"send", "-q=1"}, 2, {}, nullptr},
    };
    for (const auto &c : kCases) {
        ScratchDir dir;
        std::string shown;
        for (const auto &a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        Outcome o = runClient(dir, c.args);
        EXPECT_EQ(o.exitStatus, c.exitStatus) << o.err;
        for (const auto &part : c.inOut)
            EXPECT_TRUE(contains(o.out, part)) << "stdout lacks '" << part << "':\n" << o.out;
        if (c.err != nullptr) {
            EXPECT_EQ(o.err, c.err);
        }
    }
}

// A response or report that cannot be written is exit status 5, also when standard output is
// closed at start: no socket takes descriptor 1 and carries the text away.
TEST(CliExitStatus, ClosedStandardOutputIsALocalFileProblem) {
    const struct {
        const char *name;
        std::vector<std::string> args;
        const char *inErr;
    } kCases[] = {
        {"send", {"send", "--type", "general"}, "zelcomms: cannot write the response: "},
        {"check", {"check"}, "zelcomms check: cannot write the report: "},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        zeltest::ActivationService service;
        ScratchDir dir;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--target", dir.file("target.xml", service.targetDescription())});
        Outcome o = runClient(dir, args, "ping", true);
        EXPECT_EQ(o.exitStatus, 5) << o.err;
        EXPECT_TRUE(contains(o.err, c.inErr)) << o.err;
        // The exchange itself went through: only the writing failed.
        std::vector<std::string> log = service.logLines();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().rfind("zelDisconnect", 0), 0u) << log.back();
    }
}

// Every command that writes to standard output fails with 5 when the text does not arrive
// (standard output on a full device), the help texts and the demo's transcript too; the
// local activation service's help as well.
TEST(CliExitStatus, FullStandardOutputIsALocalFileProblem) {
    const struct {
        std::vector<std::string> args;
        const char *program;
        const char *inErr;
    } kCases[] = {
        {{"--help"}, ZEL_CLI_PATH, "zelcomms: cannot write the help text: No space left on device"},
        {{"-h"}, ZEL_CLI_PATH, "zelcomms: cannot write the help text: "},
        {{"send", "--help"}, ZEL_CLI_PATH, "zelcomms: cannot write the help text: "},
        {{"check", "--help"}, ZEL_CLI_PATH, "zelcomms: cannot write the help text: "},
        {{"demo", "--help"}, ZEL_CLI_PATH, "zelcomms: cannot write the help text: "},
        {{"--version"}, ZEL_CLI_PATH, "zelcomms: cannot write the versions: "},
        {{"demo", "--poll-ms", "20"},
         ZEL_CLI_PATH,
         "zelcomms: cannot write the demo's transcript: "},
        {{"--help"},
         ZEL_SERVICE_PATH,
         "zel-activation-service: cannot write the help text: No space left on device"},
    };
    for (const auto &c : kCases) {
        std::string shown = c.program;
        for (const auto &a : c.args)
            shown += " " + a;
        SCOPED_TRACE(shown);
        ScratchDir dir;
        Client client(dir, c.args, "", false, "/dev/full", c.program);
        Outcome o = client.finish();
        EXPECT_EQ(o.exitStatus, 5) << o.err;
        EXPECT_TRUE(contains(o.err, c.inErr)) << o.err;
    }
}

// `send` and `check` read the target's time values by one rule and warn in the same words.
TEST(CliTargetValues, SendAndCheckWarnAlike) {
    const struct {
        const char *values;
        std::vector<std::string> warnings; // each after "warning: "
        const char *inCheckStep1;
    } kCases[] = {
        {"<Timeout>abc</Timeout><PollInterval>-3</PollInterval>",
         {"the target's Timeout 'abc' is not a whole number (read as 0); the connect time-out is "
          "60 s (the default)",
          "the target's PollInterval '-3' is not positive; the poll interval is 1 s (the default)"},
         "connect time-out 60 s (the default), poll interval 1 s"},
        {"<Timeout>-2500</Timeout><PollInterval>2s</PollInterval>",
         {"the target's Timeout '-2500' is negative, which counts microseconds; the connect "
          "time-out is 2 ms",
          "the target's PollInterval '2s' is not a whole number (read as 2); the poll interval is "
          "2 s"},
         "connect time-out 2 ms, poll interval 2 s"},
        {"<Timeout>0</Timeout><PollInterval/>",
         {"the target's Timeout '0' is 0, which sets none; the connect time-out is 60 s (the "
          "default)",
          "the target's PollInterval '' is empty (read as 0); the poll interval is 1 s (the "
          "default)"},
         "connect time-out 60 s (the default), poll interval 1 s"},
        {"<Timeout>9999999</Timeout>",
         {"the target's Timeout '9999999' is over 2147483 s; the connect time-out is 60 s (the "
          "default)"},
         "connect time-out 60 s (the default), poll interval 1 s"},
        {"<Timeout> 7 </Timeout><PollInterval>3</PollInterval>",
         {},
         "connect time-out 7 s, poll interval 3 s"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.values);
        zeltest::ActivationService service;
        ScratchDir dir;
        const std::string target = dir.file("target.xml", "<Target><URI>" + service.endpoint() +
                                                              "</URI>" + c.values + "</Target>");
        Outcome sent = runClient(dir, {"send", "--target", target, "--type", "general"}, "ping");
        EXPECT_EQ(sent.exitStatus, 0) << sent.err;
        Outcome checked = runClient(dir, {"check", "--target", target});
        EXPECT_EQ(checked.exitStatus, 0) << checked.out;
        EXPECT_TRUE(contains(checked.out, c.inCheckStep1)) << checked.out;
        for (const std::string &w : c.warnings) {
            EXPECT_TRUE(contains(sent.err, "zelcomms: warning: " + w + "\n")) << sent.err;
            EXPECT_TRUE(contains(checked.out, "  warning: " + w + "\n")) << checked.out;
        }
        EXPECT_EQ(contains(sent.err, "warning:"), !c.warnings.empty()) << sent.err;
        EXPECT_EQ(contains(checked.out, "warning:"), !c.warnings.empty()) << checked.out;
    }
}

// ---------------------------------------------------------------------------
// At a terminal: the client under a pseudo-terminal, as a person sees it.

// What a terminal shows after `raw`: carriage return, line feed, erase to the end of the line
// (ESC [ K) and printable characters; other escape sequences are dropped.
std::vector<std::string> screenOf(const std::string &raw) {
    std::vector<std::string> lines(1);
    size_t row = 0, col = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            if (++row == lines.size())
                lines.emplace_back();
        } else if (c == '\033' && i + 1 < raw.size() && raw[i + 1] == '[') {
            size_t end = i + 2;
            while (end < raw.size() && (raw[end] < 0x40 || raw[end] > 0x7e))
                ++end;
            if (end < raw.size() && raw[end] == 'K' && lines[row].size() > col)
                lines[row].resize(col);
            i = end;
        } else if (static_cast<unsigned char>(c) >= 0x20) {
            std::string &line = lines[row];
            if (line.size() < col)
                line.resize(col, ' ');
            if (col < line.size())
                line[col] = c;
            else
                line += c;
            ++col;
        }
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    // The times differ from run to run.
    static const std::regex kTime(R"(\[ *[0-9]+\.[0-9]{3}s\] )");
    for (auto &line : lines)
        line = std::regex_replace(line, kTime, "[t] ");
    return lines;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string all;
    for (const auto &line : lines)
        all += line + "\n";
    return all;
}

using Clock = std::chrono::steady_clock;

// The client with standard input, output and error on a pseudo-terminal. Its output is read as
// it comes; Ctrl-C is typed into the terminal, so the terminal sends the SIGINT. Killed after a
// minute at the latest.
class TerminalClient {
public:
    TerminalClient(const std::vector<std::string> &args, const char *term) {
        struct winsize size = {};
        size.ws_row = 40;
        size.ws_col = 200;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            // The test runner may have started us with signals ignored or blocked.
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
                ::signal(sig, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (term != nullptr)
                ::setenv("TERM", term, 1);
            else
                ::unsetenv("TERM");
            std::vector<std::string> all = commandLine(args);
            std::vector<char *> argv = argvOf(all);
            ::execv(ZEL_CLI_PATH, argv.data());
            ::_exit(127);
        }
        if (pid_ < 0)
            ADD_FAILURE() << "forkpty: " << std::strerror(errno);
        started_ = Clock::now();
    }
    ~TerminalClient() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            ::close(master_);
    }

    // Reads what the client writes until `needle` shows (true) or `timeoutMs` passes.
    bool waitFor(const std::string &needle, int timeoutMs = 30000) {
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (raw_.find(needle) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0 || !readSome(static_cast<int>(left.count())))
                return raw_.find(needle) != std::string::npos;
        }
        return true;
    }
    void typeCtrlC() {
        const char ctrlC = '\003';
        EXPECT_EQ(::write(master_, &ctrlC, 1), 1);
    }
    // Reads to the end and returns the exit status.
    int finish() {
        while (Clock::now() - started_ < std::chrono::seconds(60) && readSome(1000)) {
        }
        int status = 0;
        // The terminal ends as the client exits; give it a moment to be reaped.
        pid_t done = 0;
        for (int i = 0; i < 500 && (done = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done != pid_) {
            ADD_FAILURE() << "the client did not end within a minute";
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::string &raw() const { return raw_; }

private:
    // False at the end of the output (the terminal reads EIO once the client is gone).
    bool readSome(int timeoutMs) {
        struct pollfd p = {master_, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0)
            return errno == EINTR;
        if (ready == 0)
            return true;
        char buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        raw_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    Clock::time_point started_;
    std::string raw_;
};

struct ScreenCase {
    const char *name;
    const char *term; // null: TERM unset
    std::vector<std::string> extraArgs;
    bool escapes; // the live line's escape sequences are written
    std::vector<std::string> screen;
};

// Every status change on a line of its own: what a terminal without the live line gets.
const std::vector<std::string> kEveryStatusLine = {"[t] CREATED(2) -> OPENED(6)",
                                                   "[t] OPENED(6) -> CONNECTED(7)",
                                                   "[t] CONNECTED(7) -> AWAITING_RESPONSE(8)",
                                                   "[t] AWAITING_RESPONSE(8) -> POLLING(9)",
                                                   "[t] POLLING(9) -> NO_RESPONSE(10)",
                                                   "[t] NO_RESPONSE(10) -> POLLING(9)",
                                                   "[t] POLLING(9) -> NO_RESPONSE(10)",
                                                   "[t] NO_RESPONSE(10) -> POLLING(9)",
                                                   "[t] POLLING(9) -> RESPONSE_RECEIVED(11)",
                                                   "ready"};

const ScreenCase kScreenCases[] = {
    {"LiveLineFoldsThePolls",
     "xterm",
     {},
     true,
     {"[t] CREATED(2) -> OPENED(6)", "[t] OPENED(6) -> CONNECTED(7)",
      "[t] CONNECTED(7) -> AWAITING_RESPONSE(8)", "[t] POLLING(9) -> RESPONSE_RECEIVED(11)",
      "ready"}},
    {"DumbTerminalGetsPlainLines", "dumb", {}, false, kEveryStatusLine},
    {"NoTermGetsPlainLines", nullptr, {}, false, kEveryStatusLine},
    {"QuietShowsTheResponseOnly", "xterm", {"-q"}, false, {"ready"}},
};

class TerminalScreenTest : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(TerminalScreenTest, ShowsWhatItShould) {
    const ScreenCase &c = GetParam();
    zeltest::ActivationService service;
    ScratchDir dir;
    std::vector<std::string> args = {
        "send",   "--target",  dir.file("target.xml", service.targetDescription()), "--type",
        "return", "--request", dir.file("request.txt", "!polls=3;reply=ready"),     "--poll-ms",
        "300"};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    TerminalClient client(args, c.term);
    const int status = client.finish();
    EXPECT_EQ(status, 0) << client.raw();
    EXPECT_EQ(joined(screenOf(client.raw())), joined(c.screen)) << client.raw();
    EXPECT_EQ(contains(client.raw(), "\033"), c.escapes) << client.raw();
    // The live line was there while waiting, and went.
    EXPECT_EQ(contains(client.raw(), "2 polls, no response yet; next in "), c.escapes)
        << client.raw();
}

void PrintTo(const ScreenCase &c, std::ostream *os) {
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cli, TerminalScreenTest, ::testing::ValuesIn(kScreenCases),
                         [](const auto &param) { return std::string(param.param.name); });

// A listening socket on loopback that never accepts: the kernel completes the handshake and
// the client waits for an answer that does not come. Closing it resets the waiting connection.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            ADD_FAILURE() << "no listening socket: " << std::strerror(errno);
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { close(); }
    uint16_t port() const { return port_; }
    // True once a connection waits in the queue.
    bool connectionWaits(int timeoutMs) const {
        struct pollfd p = {fd_, POLLIN, 0};
        return ::poll(&p, 1, timeoutMs) == 1;
    }
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Ctrl-C while a service operation hangs: the notice comes at once, the operation is waited
// for (a second Ctrl-C quits), and the exit status is 3 however the operation ends.
TEST(CliTerminal, CtrlCDuringAHungOperation) {
    const char *const kWaiting =
        "SIGINT received, cancelling; waiting for the running operation (up to ";
    const struct {
        const char *name;
        bool hungConnect; // else a hung poll, answered with a fault after 4 s
        bool secondCtrlC; // typed once the notice shows
        int exitStatus;
        const char *onScreen; // a line of the screen at the end
    } kCases[] = {
        {"HungConnect", true, false, 3, "zelcomms: cancelled after 0 polls"},
        {"HungPoll", false, false, 3, "zelcomms: cancelled after 2 polls"},
        {"SecondCtrlCQuits", false, true, 130,
         "zelcomms: SIGINT received again, quitting without closing the context"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        zeltest::ActivationService service;
        SilentListener silent;
        ScratchDir dir;
        const std::string uri = c.hungConnect
                                    ? "http://127.0.0.1:" + std::to_string(silent.port()) + "/a"
                                    : service.endpoint();
        const std::string target =
            dir.file("target.xml", "<Target><URI>" + uri + "</URI><Timeout>5</Timeout></Target>");
        const std::string request =
            dir.file("request.txt", "!polls=2;delay=4000;fault=SOAP-ENV:Server");
        TerminalClient client({"send", "--target", target, "--type", "return", "--request", request,
                               "--poll-ms", "100"},
                              "xterm");
        if (c.hungConnect)
            ASSERT_TRUE(silent.connectionWaits(30000));
        else
            ASSERT_TRUE(client.waitFor("poll 2 running")) << client.raw();
        const Clock::time_point typed = Clock::now();
        client.typeCtrlC();
        ASSERT_TRUE(client.waitFor(kWaiting, 5000)) << client.raw();
        // At once: the bound is the behaviour (generous against a loaded machine's few ms).
        EXPECT_LT(Clock::now() - typed, std::chrono::seconds(1));
        EXPECT_TRUE(client.waitFor("s); Ctrl-C again quits\r\n", 5000)) << client.raw();
        if (c.secondCtrlC)
            client.typeCtrlC();
        if (c.hungConnect)
            silent.close();
        const int status = client.finish();
        EXPECT_EQ(status, c.exitStatus) << client.raw();
        const std::vector<std::string> screen = screenOf(client.raw());
        EXPECT_NE(std::find(screen.begin(), screen.end(), c.onScreen), screen.end())
            << joined(screen);
        // The notice stands on a line of its own, with the bound of the operation: the 5 s
        // connect time-out and the 60 s receive time-out, less what has passed.
        static const std::regex kNotice(
            "zelcomms: SIGINT received, cancelling; waiting for the running operation \\(up to "
            "6[0-5] s\\); Ctrl-C again quits");
        EXPECT_EQ(
            std::count_if(screen.begin(), screen.end(),
                          [](const std::string &line) { return std::regex_match(line, kNotice); }),
            1)
            << joined(screen);
    }
}

} // namespace
