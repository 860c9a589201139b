// `zelcomms demo`: starts the bundled local activation service on a free
// loopback port and runs one exchange of each request type against it,
// through the same exchange as `zelcomms send`.
#include "tools/zelcomms_cli.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs four fixed requests through runExchange against a local activation service and compares
// each result with what the step table expects. demoCommand first gets an endpoint, either from
// the options or by starting a LocalService, whose port is known only once the child has printed
// it. That endpoint goes into a temporary target file, which each exchange reads, so the service
// has to be listening before the file is written. The child's process id and the file's path are
// also held by the forced-exit hook, which is cleared before both are removed. A step that differs
// lets the later ones run, while an interrupt ends the loop and still goes through the cleanup.
extern char **environ;
#endif

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace zelcli {
namespace {

const char kDemoHelp[] =
    "usage: zelcomms demo [--service PATH | --endpoint URL] [--poll-ms MS]\n"
    "\n"
    "Starts the bundled local activation service (zel-activation-service, next to\n"
    "this program) on a free port of 127.0.0.1, writes a target description for it\n"
    "into a temporary file and shows it, then runs one exchange of each request\n"
    "type through the same code as 'zelcomms send':\n"
    "  activate  answered at once\n"
    "  return    the response becomes ready only at the third poll\n"
    "  repair    answered at once\n"
    "  general   the service answers with a SOAP fault: the error number, the\n"
    "            fault text and the fault document are shown\n"
    "Everything, status changes included, goes to standard output. The service\n"
    "and the temporary file are removed at the end, also after Ctrl-C.\n"
    "\n"
    "  --service PATH  the activation service to start (default: the one next to\n"
    "                  this program)\n"
    "  --endpoint URL  use the local activation service already listening at URL\n"
    "                  instead of starting one (on Windows, where the service is a\n"
    "                  program of the build machine, the only way)\n"
    "  --poll-ms MS    poll every MS milliseconds (default 250; the target\n"
    "                  description says PollInterval 1, which 1000 would follow)\n"
    "  --help          show this text\n"
    "\n"
    "exit statuses: 0 every step behaved as expected; 1 a step did not, or the\n"
    "service could not be started; 3 cancelled; 5 the service program, the\n"
    "temporary file or standard output could not be used.\n";

#ifndef _WIN32
std::string programDirectory() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return ".";
    // readlink writes no terminator, so the length it returned bounds the string.
    std::string path(buffer, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    // "/opt/bin/zelcomms" gives "/opt/bin". A program directly under "/" gives an empty string,
    // which still works because the caller appends "/" and the service's name.
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The local activation service as a child process. Its standard input is a
// pipe from us and it runs with --exit-on-stdin-eof, so it also stops when
// this program dies without cleaning up; --max-seconds bounds it in any case.
class LocalService {
public:
    // Covers each return of demoCommand after a start. Following an explicit stop() it does
    // nothing, since all the members are back at -1.
    ~LocalService() { stop(); }

    // Call it only while no child is running, because it overwrites the members. When it fails
    // after the spawn, the child may still be alive, and stop() or the destructor has to end it.
    bool start(const std::string &path, Interrupts &interrupts, std::string &problem) {
        int in[2], out[2];
        // Close-on-exec keeps our ends of the pipes out of the child. If it inherited the write
        // end of its own standard input, it would never see end of file there when this program
        // dies.
        if (::pipe2(in, O_CLOEXEC) != 0) {
            problem = std::strerror(errno);
            return false;
        }
        if (::pipe2(out, O_CLOEXEC) != 0) {
            problem = std::strerror(errno);
            ::close(in[0]);
            ::close(in[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicates made by dup2 do not carry close-on-exec, so they survive into the child.
        // Its standard error stays the one of this program.
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // The child gets the signals back that this program blocks, and a
        // process group of its own so that Ctrl-C at the terminal reaches
        // only us: we cancel the exchange, close the context, then stop it.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR2})
            sigaddset(&defaults, sig);
        posix_spawnattr_setsigmask(&attributes, &none);
        // An empty mask alone is not enough: a signal that is ignored here would stay ignored in
        // the new program.
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        // Group 0 means a new group whose id is the child's own process id.
        posix_spawnattr_setpgroup(&attributes, 0);
        // posix_spawn uses only the attributes whose flags are set here; without them the three
        // calls above would have no effect.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                  POSIX_SPAWN_SETPGROUP);
        // Port 0 leaves the choice to the child, which is why the port has to be read back from
        // its output.
        std::vector<std::string> args = {
            path, "--port", "0", "--max-seconds", "300", "--exit-on-stdin-eof"};
        // These pointers lead into the strings of `args`, which must stay alive and unchanged
        // until the spawn.
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(in[0]);
        ::close(out[1]);
        // Stored before the result is checked, so that stop() closes both even when the spawn
        // failed. The child's ends were closed just above; holding on to out[1] would hide the end
        // of file that shows the child has ended.
        stdin_ = in[1];
        stdout_ = out[0];
        // posix_spawn returns the error number, so the message is built from rc and not from
        // errno.
        if (rc != 0) {
            // The id is unspecified after a failed spawn, and stop() must not send a signal to it.
            pid_ = -1;
            problem = std::string("cannot start '") + path + "': " + std::strerror(rc);
            return false;
        }
        return readListeningLine(interrupts, problem);
    }

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

    // Ends the service: its stdin closes, SIGTERM, and SIGKILL after 2 s.
    void stop() {
        if (stdin_ >= 0)
            ::close(stdin_);
        stdin_ = -1;
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            // 100 rounds of 20 ms make the 2 s. waitpid also collects the exit status, so no
            // zombie process is left behind.
            for (int i = 0; i < 100; ++i) {
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                ::usleep(20000);
            }
            // Still positive only when the grace period ran out. SIGKILL cannot be caught or
            // ignored, so the wait after it may block.
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
            }
        }
        // Closed last, so that output the child writes while it shuts down does not hit a broken
        // pipe.
        if (stdout_ >= 0)
            ::close(stdout_);
        stdout_ = -1;
    }

private:
    bool readListeningLine(Interrupts &interrupts, std::string &problem) {
        std::string line;
        // Up to 10 s for the service to start listening.
        for (int waited = 0; waited < 10000;) {
            if (interrupts.requested()) {
                problem = "interrupted";
                return false;
            }
            struct pollfd p = {stdout_, POLLIN, 0};
            int ready = ::poll(&p, 1, 200);
            if (ready == 0) {
                // Only silent time counts: 50 polls of 200 ms without output make the 10 s. The
                // interrupt test at the top of the loop therefore runs at least about every 200
                // ms.
                waited += 200;
                continue;
            }
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                problem = std::strerror(errno);
                return false;
            }
            char c;
            ssize_t n = ::read(stdout_, &c, 1);
            if (n < 0 && errno == EINTR)
                continue;
            // End of file arrives here as 0, once the child's standard output is closed, typically
            // because it has exited.
            if (n <= 0) {
                problem = "the service ended before it was listening";
                return false;
            }
            if (c == '\n')
                break;
            line += c;
            // Bounds the memory used when the program that was started prints something long
            // without a newline.
            if (line.size() > 512) {
                problem = "unexpected output from the service";
                return false;
            }
        }
        // The rest of the line must be digits only: the prefix followed by "40123" gives port
        // 40123, while "40123 ready" is refused by parseCount.
        const std::string prefix = "listening on 127.0.0.1:";
        long port = 0;
        if (line.rfind(prefix, 0) != 0 || !parseCount(line.substr(prefix.size()), port) ||
            port <= 0 || port > 65535) {
            problem = line.empty() ? "the service did not report its port in time"
                                   : "unexpected first line from the service: '" + line + "'";
            return false;
        }
        // The range test above makes this narrowing lossless.
        port_ = static_cast<uint16_t>(port);
        return true;
    }

    // -1 marks a process or descriptor that is not there; stop() relies on it to skip what was
    // never started or is already gone.
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    uint16_t port_ = 0;
};
#endif

// Writes the target description into a fresh temporary file; its path in `path`.
bool writeTemporaryTarget(const std::string &target, std::string &path, std::string &problem) {
#ifdef _WIN32
    char folder[MAX_PATH + 1] = {};
    char file[MAX_PATH + 1] = {};
    // With 0 as its third argument GetTempFileNameA picks an unused name and creates the file,
    // which the stream below then truncates and fills.
    if (GetTempPathA(sizeof folder, folder) == 0 || GetTempFileNameA(folder, "zel", 0, file) == 0) {
        problem = "no temporary file (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    path = file;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << target;
    // The stream buffers its output, so a full disk may show only at the flush. Left to the
    // destructor, the error would go unnoticed.
    if (!out.flush()) {
        problem = "cannot write it";
        return false;
    }
    return true;
#else
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelcomms-demo-XXXXXX.xml";
    // mkstemps replaces the six X in place, so `path` holds the real name afterwards. The 4 is the
    // length of ".xml" and has to follow any change of the suffix.
    int fd = ::mkstemps(&path[0], 4);
    if (fd < 0) {
        problem = std::strerror(errno);
        return false;
    }
    // A short write counts as a failure too, since the target would be cut off.
    bool written = ::write(fd, target.data(), target.size()) == static_cast<ssize_t>(target.size());
    // errno is read before close, which could overwrite it.
    problem = written ? "" : std::strerror(errno);
    ::close(fd);
    return written;
#endif
}

// One exchange and what it must lead to. A null expectedInResponse or expectedInFault skips that
// comparison, whereas the exit status and the exact number of polls are compared for each step.
struct Step {
    const char *title;
    const char *typeName;
    int32_t type;
    const char *request;
    int expectedExit;
    long expectedPolls;
    const char *expectedInResponse;
    const char *expectedInFault; // looked for in the fault document
};

// Requests and expectations belong together: "polls=3" goes with expectedPolls 3, and the "%20" in
// the fault string appear as blanks in expectedInFault.
const Step kSteps[] = {
    {"activate, answered at once", "activate", ZEL_COMMS_REQUEST_ACTIVATE,
     "<ActivationRequest><Serial>ZC-0001-DEMO</Serial></ActivationRequest>", kExitResponse, 0,
     "echo:<ActivationRequest>", nullptr},
    {"return, the response needs three polls", "return", ZEL_COMMS_REQUEST_RETURN,
     "!polls=3;reply=<ReturnResponse><Result>returned</Result></ReturnResponse>", kExitResponse, 3,
     "<ReturnResponse>", nullptr},
    {"repair, answered at once", "repair", ZEL_COMMS_REQUEST_REPAIR,
     "<RepairRequest><Serial>ZC-0001-DEMO</Serial></RepairRequest>", kExitResponse, 0,
     "echo:<RepairRequest>", nullptr},
    {"general, the service answers with a SOAP fault", "general", ZEL_COMMS_REQUEST_GENERAL,
     "!fault=SOAP-ENV:Server;string=Licence%20store%20unavailable;"
     "detail=<reason>maintenance window</reason>",
     kExitFailed, 0, nullptr, "Licence store unavailable"},
};

// What the step did differently from what it shows; empty when it behaved.
std::string checkStep(const Step &step, const ExchangeResult &result) {
    // The first difference is the one reported. The exit status comes first because a failed
    // exchange would usually make the later comparisons differ as well.
    if (result.exitStatus != step.expectedExit)
        return "exit status " + std::to_string(result.exitStatus) + ", expected " +
               std::to_string(step.expectedExit);
    if (result.polls != step.expectedPolls)
        return std::to_string(result.polls) + " polls, expected " +
               std::to_string(step.expectedPolls);
    if (step.expectedInResponse &&
        result.response.find(step.expectedInResponse) == std::string::npos)
        return std::string("the response lacks '") + step.expectedInResponse + "'";
    if (step.expectedInFault) {
        // A step that expects a fault also needs the error number of the request operation, so a
        // connection failure does not pass for the fault.
        if (result.lastError != ZEL_COMMS_ERR_REQUEST)
            return "error " + std::to_string(result.lastError) + ", expected " +
                   std::to_string(ZEL_COMMS_ERR_REQUEST);
        if (result.faultDocument.find(step.expectedInFault) == std::string::npos)
            return std::string("the fault document lacks '") + step.expectedInFault + "'";
    }
    return "";
}

} // namespace

int demoCommand(int argc, char **argv, Interrupts &interrupts) {
#ifndef _WIN32
    std::string servicePath = programDirectory() + "/zel-activation-service";
#else
    std::string servicePath;
#endif
    std::string endpoint;
    long pollMs = 250;
    bool help = false;
    int status = kExitUsage;
    auto takesValue = [](const std::string &name) {
        return name == "--service" || name == "--endpoint" || name == "--poll-ms";
    };
    auto flag = [](const std::string &name, const std::string *, std::string &problem) {
        problem = "unknown option '" + name + "'";
        return false;
    };
    auto valued = [&](const std::string &name, const std::string &value, std::string &problem) {
        if (name == "--service") {
            servicePath = value;
        } else if (name == "--endpoint") {
            endpoint = value;
        } else if (!parseCount(value, pollMs)) {
            problem = "--poll-ms needs a whole number of milliseconds, not '" + value + "'";
            return false;
        }
        return true;
    };
    if (!forEachOption(argc, argv, "demo", help, status, flag, valued, takesValue))
        return status;
    if (help) {
        std::fputs(kDemoHelp, stdout);
        return finishOutput(kExitResponse, "the help text");
    }

#ifdef _WIN32
    if (endpoint.empty())
        return usageError("demo", "on Windows the demo needs --endpoint URL of a running local "
                                  "activation service");
#else
    LocalService service;
    if (endpoint.empty()) {
        if (::access(servicePath.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "zelcomms: cannot run the activation service '%s': %s\n",
                         servicePath.c_str(), std::strerror(errno));
            return kExitLocalFile;
        }
        std::printf("Starting the local activation service: %s\n", servicePath.c_str());
        std::fflush(stdout);
        std::string problem;
        if (!service.start(servicePath, interrupts, problem)) {
            service.stop();
            if (interrupts.requested()) {
                std::puts("zelcomms: cancelled");
                return kExitCancelled;
            }
            std::fprintf(stderr, "zelcomms: the activation service did not start: %s\n",
                         problem.c_str());
            return kExitFailed;
        }
        std::printf("listening on 127.0.0.1:%u\n\n", static_cast<unsigned>(service.port()));
        endpoint = "http://127.0.0.1:" + std::to_string(service.port()) + "/activation";
    } else {
        std::printf("Using the local activation service at %s\n\n", endpoint.c_str());
    }
#endif
#ifdef _WIN32
    std::printf("Using the local activation service at %s\n\n", endpoint.c_str());
#endif

    const std::string target = "<Target>\n"
                               "  <URI>" +
                               endpoint +
                               "</URI>\n"
                               "  <Timeout>10</Timeout>\n"
                               "  <PollInterval>1</PollInterval>\n"
                               "</Target>\n";
    std::string targetPath;
    std::string problem;
    if (!writeTemporaryTarget(target, targetPath, problem)) {
        std::fprintf(stderr, "zelcomms: cannot write a temporary target file '%s': %s\n",
                     targetPath.c_str(), problem.c_str());
        std::remove(targetPath.c_str());
        return kExitLocalFile;
    }
#ifdef _WIN32
    interrupts.setForcedExitHook([targetPath] { std::remove(targetPath.c_str()); });
#else
    pid_t servicePid = service.pid();
    interrupts.setForcedExitHook([servicePid, targetPath] {
        if (servicePid > 0)
            ::kill(servicePid, SIGKILL);
        ::unlink(targetPath.c_str());
    });
#endif
    std::printf("Target description (%s):\n%s\n", targetPath.c_str(), target.c_str());

    ExchangeOutput output;
    output.diag = stdout;
    output.out = stdout;
    output.labelled = true;
    output.liveAtTerminal = false; // a transcript: every status change on a line of its own
    const int total = static_cast<int>(sizeof kSteps / sizeof kSteps[0]);
    int good = 0;
    int exitStatus = kExitResponse;
    for (int i = 0; i < total; ++i) {
        const Step &step = kSteps[i];
        std::printf("== %d/%d  %s\n", i + 1, total, step.title);
        std::printf("type: %s (%d)   polls every %ld ms\nrequest:\n%s\n", step.typeName,
                    static_cast<int>(step.type), pollMs, step.request);
        std::fflush(stdout);
        ExchangeOptions options;
        options.targetPath = targetPath;
        options.requestType = step.type;
        options.requestText = step.request;
        options.maxPolls = 20;
        options.deadlineSeconds = 60;
        options.pollMs = pollMs;
        ExchangeResult result = runExchange(options, output, interrupts);
        if (result.exitStatus == kExitCancelled || interrupts.requested()) {
            exitStatus = kExitCancelled;
            break;
        }
        std::string difference = checkStep(step, result);
        if (difference.empty()) {
            ++good;
            std::printf("-> as expected: exit status %d, %ld polls\n\n", result.exitStatus,
                        result.polls);
        } else {
            std::printf("-> UNEXPECTED: %s\n\n", difference.c_str());
            exitStatus = kExitFailed;
        }
        std::fflush(stdout);
    }

    interrupts.setForcedExitHook(nullptr);
    std::remove(targetPath.c_str());
#ifndef _WIN32
    const bool started = service.pid() > 0;
    service.stop();
    if (started)
        std::printf("Local activation service stopped; %s removed.\n", targetPath.c_str());
    else
#endif
        std::printf("%s removed.\n", targetPath.c_str());
    if (exitStatus == kExitCancelled)
        std::puts("Demo cancelled.");
    else
        std::printf("Demo finished: %d of %d steps behaved as expected.\n", good, total);
    // A transcript that did not reach its reader shows nothing: the demo did not do its job.
    return finishOutput(exitStatus, "the demo's transcript");
}

} // namespace zelcli
