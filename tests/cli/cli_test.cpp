// The command-line client as a user runs it: the built program against the
// local activation service, checked by exit status and output.
#include "activation_service.h"
#include <ostream>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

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
class Client {
public:
    Client(ScratchDir &dir, const std::vector<std::string> &args, const std::string &input)
        : outPath_(dir.path("stdout")), errPath_(dir.path("stderr")) {
        std::string inPath = dir.file("stdin", input);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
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
        std::vector<std::string> all = {ZEL_CLI_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, ZEL_CLI_PATH, &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << ZEL_CLI_PATH << ": " << rc;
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
                  const std::string &input = "") {
    Client client(dir, args, input);
    return client.finish();
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------
// send: one row per way an exchange (or its command line) can end.

enum class Target { Service, Missing, WithoutUri, None };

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
      "<FaultId>32</FaultId>", "refused here", "<why>closed</why>", "</ZelFault>"}},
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
    const struct {
        std::vector<std::string> args;
        int exitStatus;
        const char *inOut;
    } kCases[] = {
        {{"--help"}, 0, "usage: zelcomms <command>"},
        {{"send", "--help"}, 0, "usage: zelcomms send"},
        {{"demo", "--help"}, 0, "usage: zelcomms demo"},
        {{"--version"}, 0, "zelcomms "},
        {{}, 2, ""},
        {{"fetch"}, 2, ""},
    };
    for (const auto &c : kCases) {
        ScratchDir dir;
        std::string shown;
        for (const auto &a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        Outcome o = runClient(dir, c.args);
        EXPECT_EQ(o.exitStatus, c.exitStatus) << o.err;
        EXPECT_TRUE(contains(o.out, c.inOut)) << o.out;
    }
}

} // namespace
