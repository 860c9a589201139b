/*
 * Runs tinyproxy as a child process with a configuration written for each start. The constructor
 * makes a temporary folder, picks a free port, writes the configuration and waits until the port
 * answers, trying again with another port if it does not. The folder holds the configuration and
 * both logs, so it must outlive the process.
 */
#include "tiny_proxy.h"

#include "loopback_server.h"

#include <sstream>
#include <stdexcept>

#include <pwd.h>
#include <unistd.h>

namespace zeltest {

namespace {
const char *const kTinyProxy = "/usr/bin/tinyproxy";
} // namespace

bool tinyProxyInstalled() {
    return ::access(kTinyProxy, X_OK) == 0;
}

TinyProxy::TinyProxy(TinyProxyOptions options)
    : options_(std::move(options)), dir_(makeTempDir("zel-tinyproxy")) {
    try {
        // Run as root, tinyproxy drops to the user named in its configuration, which must be
        // able to write its log.
        struct passwd *pw = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
        // pw is null when not running as root or when there is no user "nobody"; the ownership
        // change and the User and Group lines are then both skipped.
        if (pw && ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
            throw std::runtime_error("TinyProxy: chown failed");
        // The port is free when picked, but another process may take it before tinyproxy binds it,
        // so up to five ports are tried.
        for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
            port_ = unusedLoopbackPort();
            std::ostringstream conf;
            conf << "Port " << port_ << "\n"
                 << "Listen 127.0.0.1\n"
                 << "Timeout 120\n"
                 << "LogFile \"" << logPath() << "\"\n"
                 << "LogLevel Info\n"
                 << "MaxClients 64\n"
                 << "DisableViaHeader Yes\n"
                 << "BasicAuth " << options_.user << " " << options_.password << "\n";
            if (pw)
                conf << "User nobody\nGroup nogroup\n";
            // No ConnectPort line: tunnels to every port are allowed.
            const std::string confFile = dir_ + "/tinyproxy.conf";
            writeTextFile(confFile, conf.str());
            // -d keeps tinyproxy in the foreground, so the process held here is the proxy itself.
            // If the port does not answer, proc is destroyed at the end of the pass.
            auto proc = std::make_unique<ExternalProcess>(
                std::vector<std::string>{kTinyProxy, "-d", "-c", confFile}, dir_ + "/stdout.log",
                options_.maxSeconds);
            if (proc->waitForPort(port_, 20000))
                process_ = std::move(proc);
        }
        if (!process_)
            throw std::runtime_error("TinyProxy: tinyproxy did not start\n" + log());
    } catch (...) {
        process_.reset();
        removeTree(dir_);
        throw;
    }
}

TinyProxy::~TinyProxy() {
    if (process_)
        process_->stop(200);
    process_.reset();
    removeTree(dir_);
}

std::string TinyProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string TinyProxy::log() const {
    return readTextFile(logPath()) + readTextFile(dir_ + "/stdout.log");
}

} // namespace zeltest
