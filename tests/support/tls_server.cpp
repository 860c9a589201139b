/*
 * Starts stunnel with a generated configuration and waits until it accepts connections. The
 * constructor writes the configuration into a temporary folder, launches the process and then
 * waits for its own probe to appear in the log. That log is also the source of connectionCount(),
 * so the folder has to stay until the process has ended.
 */
#include "tls_server.h"

#include "loopback_server.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace zeltest {

TlsServer::TlsServer(const std::string &certFile, const std::string &keyFile, uint16_t backendPort,
                     TlsServerOptions options)
    : dir_(makeTempDir("zel-tls")), address_(options.address) {
    // The port is picked free and then bound by stunnel; another process may
    // take it in between, so a failed start is tried again on a new port.
    // A given port is tried once.
    const int attempts = options.port != 0 ? 1 : 5;
    for (int attempt = 0; attempt < attempts && !process_; ++attempt) {
        port_ = options.port != 0 ? options.port : unusedLoopbackPort(address_);
        // connectionCount() searches the file named by output, so its path and the debug level
        // must keep the accept messages there. An IPv6 address is written without brackets, as in
        // "::1:4433".
        std::string conf = "foreground = yes\n"
                           "pid =\n"
                           "debug = 5\n"
                           "output = " +
                           dir_ + "/stunnel.log\n" +
                           "[https]\n"
                           "accept = " +
                           address_ + ":" + std::to_string(port_) +
                           "\n"
                           "connect = " +
                           options.backendAddress + ":" + std::to_string(backendPort) +
                           "\n"
                           "cert = " +
                           certFile +
                           "\n"
                           "key = " +
                           keyFile + "\n" + "TIMEOUTclose = 0\n";
        // Appended at the end, so both options belong to the [https] section, the last one opened.
        if (!options.requireClientCa.empty())
            conf += "verifyChain = yes\nCAfile = " + options.requireClientCa + "\n";
        std::string confFile = dir_ + "/stunnel.conf";
        writeTextFile(confFile, conf);
        auto proc = std::make_unique<ExternalProcess>(std::vector<std::string>{"stunnel", confFile},
                                                      dir_ + "/stdout.log", options.maxSeconds);
        if (proc->waitForPort(port_, 10000, address_))
            process_ = std::move(proc);
    }
    // The readiness probe was a connection too; once stunnel has logged it,
    // connectionCount() counts from a settled base.
    for (int i = 0; process_ && i < 200 && connectionCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!process_) {
        // Read the log before its folder goes; the destructor will not run after this throw.
        std::string why = log();
        removeTree(dir_);
        throw std::runtime_error("TlsServer: stunnel did not start\n" + why);
    }
}

TlsServer::~TlsServer() {
    process_.reset();
    removeTree(dir_);
}

std::string TlsServer::url(const std::string &path, const std::string &host) const {
    return "https://" + (host.empty() ? urlHost(address_) : host) + ":" + std::to_string(port_) +
           path;
}

size_t TlsServer::connectionCount() const {
    // The whole log is read again at each call, so the count trails a new connection until stunnel
    // has written its line.
    std::string text = readTextFile(dir_ + "/stunnel.log");
    size_t n = 0;
    for (size_t pos = text.find("accepted connection from"); pos != std::string::npos;
         pos = text.find("accepted connection from", pos + 1))
        ++n;
    return n;
}

std::string TlsServer::log() const {
    return readTextFile(dir_ + "/stunnel.log") + readTextFile(dir_ + "/stdout.log");
}

} // namespace zeltest
