/*
 * Starts external programs, waits for them and stops them, and has the file and port helpers that
 * go with this. spawn() does the forking: runProgram() waits for its child to end and returns the
 * status, while ExternalProcess keeps the child so that the caller can poll it. Either way the pid
 * is that of `timeout`, which leads the process group the real program runs in. An ExternalProcess
 * child stays unreaped until stop(), because signalling the group by its id is correct only as
 * long as that id cannot be reused.
 */
#include "external_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zeltest {

namespace {

using Clock = std::chrono::steady_clock;

// Forks a child that runs argv under `timeout` in a process group of its own.
pid_t spawn(const std::vector<std::string> &argv, const std::string &logFile, int maxSeconds) {
    if (argv.empty())
        throw std::invalid_argument("spawn: empty command");
    // `timeout` sends SIGTERM after maxSeconds and SIGKILL 5 s later if the program is still
    // there.
    std::vector<std::string> full = {"timeout", "--kill-after=5", std::to_string(maxSeconds)};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char *> args;
    // The pointers lead into the strings of full, which must stay unchanged until exec.
    for (auto &a : full)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    // Appending lets several runs share one log and keeps earlier output. The descriptor itself
    // closes on exec; its copies on 1 and 2 stay open.
    int logFd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd < 0)
        throw std::runtime_error("spawn: cannot open " + logFile);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(logFd);
        throw std::runtime_error("spawn: fork failed");
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl, no death signal would come, so the child ends itself.
        if (::getppid() != parent)
            ::_exit(127);
        int nullFd = ::open("/dev/null", O_RDONLY);
        if (nullFd >= 0)
            ::dup2(nullFd, 0);
        ::dup2(logFd, 1);
        ::dup2(logFd, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid); // also from here, so the group exists before we might signal it
    ::close(logFd);
    return pid;
}

// Returning 0 keeps the walk going even when an entry could not be removed.
int removeEntry(const char *path, const struct stat *, int, struct FTW *) {
    ::remove(path);
    return 0;
}

} // namespace

std::string makeTempDir(const std::string &prefix) {
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp writes the final name into its argument, so it needs a writable copy with its own
    // terminator.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        throw std::runtime_error("makeTempDir: mkdtemp failed for " + templ);
    return buf.data();
}

void removeTree(const std::string &path) {
    // FTW_DEPTH reports a folder after its contents, so it is empty when remove() reaches it.
    // FTW_PHYS does not follow symbolic links, so their targets are left alone.
    if (!path.empty())
        ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void writeTextFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("writeTextFile: cannot write " + path);
}

std::string readTextFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The status is that of `timeout`: normally the program's own, but 124 when the time limit ran out
// and 127 when the program was not found. A failed spawn or a child ended by a signal gives -1.
int runProgram(const std::vector<std::string> &argv, const std::string &logFile, int maxSeconds) {
    pid_t pid;
    try {
        pid = spawn(argv, logFile, maxSeconds);
    } catch (const std::exception &) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void runProgramOrThrow(const std::vector<std::string> &argv, const std::string &logFile,
                       int maxSeconds) {
    int rc = runProgram(argv, logFile, maxSeconds);
    if (rc != 0) {
        std::string log = readTextFile(logFile);
        // Keeps the last 2000 bytes: of a 5000-byte log, those from offset 3000 on. As output is
        // appended, the newest is at the end.
        if (log.size() > 2000)
            log = log.substr(log.size() - 2000);
        std::string cmd;
        for (const auto &a : argv)
            cmd += (cmd.empty() ? "" : " ") + a;
        throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + cmd + "\n" +
                                 log);
    }
}

bool loopbackPortAccepts(uint16_t port, const std::string &address) {
    // Large and aligned enough for both address families; a colon in the address selects IPv6.
    // inet_pton takes numeric addresses only, so a host name gives false.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.find(':') != std::string::npos) {
        auto &a = reinterpret_cast<sockaddr_in6 &>(storage);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        if (::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr) != 1)
            return false;
        length = sizeof a;
    } else {
        auto &a = reinterpret_cast<sockaddr_in &>(storage);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
            return false;
        length = sizeof a;
    }
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&storage), length) == 0;
    ::close(fd);
    return ok;
}

ExternalProcess::ExternalProcess(const std::vector<std::string> &argv, const std::string &logFile,
                                 int maxSeconds)
    : pid_(spawn(argv, logFile, maxSeconds)) {}

ExternalProcess::~ExternalProcess() {
    stop();
}

bool ExternalProcess::running() {
    // Once stop() has run, the pid is gone and must not be queried.
    if (pid_ < 0 || reaped_)
        return false;
    // WNOWAIT leaves an ended child a zombie, so that its id (which is also
    // the id of its process group) cannot be reused before stop() reaps it.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    // With WNOHANG, waitid also returns 0 when nothing has ended; info then keeps si_pid 0, while
    // an ended child puts its pid there.
    return info.si_pid == 0;
}

bool ExternalProcess::waitForPort(uint16_t port, int timeoutMs, const std::string &address) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        // Checked before each probe, so a program that ended early is reported at once instead of
        // after the whole time-out.
        if (!running())
            return false;
        if (loopbackPortAccepts(port, address))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void ExternalProcess::stop(int graceMs) {
    // Makes a second call harmless, such as the destructor's after an explicit stop(). It also
    // keeps the unset -1 away from the negation below, which would turn it into process 1.
    if (pid_ < 0 || reaped_)
        return;
    ::kill(-pid_, SIGTERM);
    auto deadline = Clock::now() + std::chrono::milliseconds(graceMs);
    // Only the leader is watched: once it has ended, the rest of the group gets no further grace.
    while (running() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The leader is not reaped yet, so the group id is still ours: this ends
    // whatever is left of the group, the leader too when it did not stop.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    // Reaping frees the id, so this has to come after the last signal to the group.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    pid_ = -1;
}

} // namespace zeltest
