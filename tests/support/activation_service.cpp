/*
 * Runs the service binary as a child process for the life of one object and gives tests its
 * address and its request log. The constructor creates the log file, forks and execs the service,
 * then reads the child's standard output through a pipe until the first full line tells the host
 * and port. endpoint() and targetDescription() are built from that host and port, logLines() from
 * the log file. stop() ends the child and deletes the log, both after a failed start and from the
 * destructor, so the log has to be read while the object lives.
 */
#include "activation_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace zeltest {

namespace {

constexpr int kStartTimeoutMs = 10000;
const char kListening[] = "listening on ";

} // namespace

ActivationService::ActivationService(std::vector<std::string> extraArgs) {
    // mkstemp replaces the X's in place, so this must be a writable array; afterwards it holds the
    // real name.
    char logTemplate[] = "/tmp/zel-service-log-XXXXXX";
    const int logFd = ::mkstemp(logTemplate);
    if (logFd < 0)
        throw std::runtime_error(std::string("ActivationService: mkstemp: ") +
                                 std::strerror(errno));
    ::close(logFd);
    logPath_ = logTemplate;

    std::vector<std::string> args = {ZEL_SERVICE_PATH, "--port", "0", "--max-seconds", "600"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    args.push_back("--log");
    args.push_back(logPath_);
    std::vector<char *> argv;
    // By reference, because argv keeps pointers into these strings: args must not change between
    // here and exec.
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    // Close-on-exec does not carry over to the dup2 copy, so after exec the child's standard
    // output is its only write end, and its exit shows up here as end of file.
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("ActivationService: pipe: ") + std::strerror(errno));
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error(std::string("ActivationService: fork: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
        // Only async-signal-safe calls until exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that died before prctl took effect would never trigger the death signal; a
        // changed parent id reveals that case.
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(out[1], STDOUT_FILENO);
        // Sockets of the test (servers, clients) must not live on in the service.
        ::close_range(3, ~0U, 0);
        ::execv(argv[0], argv.data());
        static const char msg[] = "ActivationService: cannot run " ZEL_SERVICE_PATH "\n";
        (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
        ::_exit(127);
    }
    ::close(out[1]);

    // Read up to the first line feed, within the start time-out.
    std::string line;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    std::string problem;
    // One read may bring part of a line or more than one, so the pieces are collected until a line
    // feed is in.
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            problem = "no 'listening on' line within 10 s";
            break;
        }
        pollfd p = {out[0], POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        // After a poll time-out the deadline check at the top of the loop ends the wait and sets
        // the problem.
        if (r <= 0)
            continue;
        char buf[256];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            problem = "the service exited before listening (see its message above)";
            break;
        }
        line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (problem.empty()) {
        line.erase(line.find('\n'));
        const size_t colon = line.rfind(':');
        if (line.rfind(kListening, 0) == 0 && colon != std::string::npos) {
            const long p = std::strtol(line.c_str() + colon + 1, nullptr, 10);
            if (p > 0 && p <= 65535)
                port_ = static_cast<uint16_t>(p);
            host_ = line.substr(sizeof kListening - 1, colon - (sizeof kListening - 1));
        }
        // Port 0 doubles as the mark of failure: it stays 0 after a wrong prefix, a missing colon,
        // or a number outside 1 to 65535.
        if (port_ == 0)
            problem = "unexpected first line '" + line + "'";
    }
    if (!problem.empty()) {
        // The destructor does not run when a constructor throws, so the child and the log are
        // cleaned up here; without the check, the exception is the only report.
        stop(false);
        throw std::runtime_error("ActivationService: " + problem);
    }
}

ActivationService::~ActivationService() {
    stop(true);
}

// Stops the child; with `check`, a child that does not stop cleanly on SIGTERM
// fails the running test.
void ActivationService::stop(bool check) {
    // kill with -1 would address every process it may signal, so the unset value must not get
    // through.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // 0 from waitpid with WNOHANG means still running at the deadline. SIGKILL cannot be
        // caught, so the blocking wait below can follow it.
        if (r == 0) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            if (check)
                ADD_FAILURE() << "the activation service did not stop within 2 s of SIGTERM";
        } else if (check && r == pid_) {
            if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
                ADD_FAILURE() << "the activation service exited with status "
                              << WEXITSTATUS(status);
            // Death by SIGTERM counts as a clean stop, since that is what a program without a
            // handler does; SIGKILL is let through as well.
            if (WIFSIGNALED(status) && WTERMSIG(status) != SIGTERM && WTERMSIG(status) != SIGKILL)
                ADD_FAILURE() << "the activation service ended by signal " << WTERMSIG(status);
        }
        pid_ = -1;
    }
    if (!logPath_.empty())
        ::unlink(logPath_.c_str());
}

std::string ActivationService::endpoint() const {
    return "http://" + host_ + ":" + std::to_string(port_) + "/activation";
}

std::string ActivationService::targetDescription(const std::string &extraXml) const {
    return "<Target><URI>" + endpoint() + "</URI><Timeout>10</Timeout>" + extraXml + "</Target>";
}

std::vector<std::string> ActivationService::logLines() const {
    std::vector<std::string> lines;
    std::ifstream in(logPath_);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace zeltest
