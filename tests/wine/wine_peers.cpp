// zel-wine-peers: the Linux-side peers of the Windows suite under Wine.
//
//   zel-wine-peers --dir DIR [--max-seconds N] -- COMMAND [ARGS...]
//
// A Windows program under Wine cannot start a Linux program and read its output, so the
// peers are started here: the local activation service, a recording origin server (the
// loopback server, answering every request with a SOAP response), stunnel in front of the
// origin with the test CA's good, expired, wrong-host and unknown-CA certificates, and squid
// with Basic credentials. Then COMMAND runs with ZEL_WINE_PEERS naming DIR/peers.txt, a list
// of key=value lines; the origin's requests are written to DIR/origin/<n>.txt as they arrive.
// Everything stops when COMMAND ends (its exit status is this program's), or after N seconds.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "activation_service.h"
#include "external_process.h"
#include "forward_proxy.h"
#include "loopback_server.h"
#include "test_ca.h"
#include "tls_server.h"

namespace {

// The answer of the origin to every request: a SOAP response carrying "origin-ok".
std::string originAnswer() {
    return zeltest::httpResponse(
        200, zeltest::soap11Envelope("<zel2:zelRequestResponse><responseData>origin-ok"
                                     "</responseData></zel2:zelRequestResponse>"));
}

int usage() {
    std::cerr << "usage: zel-wine-peers --dir DIR [--max-seconds N] -- COMMAND [ARGS...]\n";
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    std::string dir;
    int maxSeconds = 1800;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--max-seconds" && i + 1 < argc)
            maxSeconds = std::atoi(argv[++i]);
        else if (a == "--")
            break;
        else
            return usage();
    }
    if (dir.empty() || i + 1 >= argc)
        return usage();
    std::vector<char *> command(argv + i + 1, argv + argc);
    command.push_back(nullptr);

    try {
        zeltest::removeTree(dir);
        if (std::system(("mkdir -p '" + dir + "/origin'").c_str()) != 0)
            throw std::runtime_error("cannot make " + dir);
        // Absolute: the programs under Wine run in folders of their own.
        if (char *absolute = realpath(dir.c_str(), nullptr)) {
            dir = absolute;
            std::free(absolute);
        }

        zeltest::TestCa ca;
        zeltest::ActivationService service({"--log-connections"});
        // One for the test that counts connections, which no other test uses.
        zeltest::ActivationService countedService({"--log-connections"});
        zeltest::LoopbackServer origin(maxSeconds);
        origin.setDefault(zeltest::CannedResponse{originAnswer()});
        zeltest::TlsServerOptions tlsOptions;
        tlsOptions.maxSeconds = maxSeconds;
        zeltest::TlsServer good(ca.valid().cert, ca.valid().key, origin.port(), tlsOptions);
        zeltest::TlsServer expired(ca.expired().cert, ca.expired().key, origin.port(), tlsOptions);
        zeltest::TlsServer wrongHost(ca.wrongHost().cert, ca.wrongHost().key, origin.port(),
                                     tlsOptions);
        zeltest::TlsServer wrongHostAccepted(ca.wrongHost().cert, ca.wrongHost().key, origin.port(),
                                             tlsOptions);
        zeltest::TlsServer unknownCa(ca.unknownCa().cert, ca.unknownCa().key, origin.port(),
                                     tlsOptions);
        zeltest::TlsServer goodService(ca.valid().cert, ca.valid().key, service.port(), tlsOptions);
        zeltest::ForwardProxyOptions proxyOptions;
        proxyOptions.maxSeconds = maxSeconds;
        zeltest::ForwardProxy proxy(proxyOptions);

        const std::string peersFile = dir + "/peers.txt";
        {
            std::ofstream out(peersFile);
            out << "ca_file=" << ca.caFile() << "\n"
                << "service_port=" << service.port() << "\n"
                << "service_log=" << service.logPath() << "\n"
                << "counted_service_port=" << countedService.port() << "\n"
                << "counted_service_log=" << countedService.logPath() << "\n"
                << "service_tls_port=" << goodService.port() << "\n"
                << "origin_port=" << origin.port() << "\n"
                << "origin_dir=" << dir << "/origin\n"
                << "tls_good_port=" << good.port() << "\n"
                << "tls_expired_port=" << expired.port() << "\n"
                << "tls_wrong_host_port=" << wrongHost.port() << "\n"
                << "tls_wrong_host_accepted_port=" << wrongHostAccepted.port() << "\n"
                << "tls_unknown_ca_port=" << unknownCa.port() << "\n"
                << "proxy_port=" << proxy.port() << "\n"
                << "proxy_user=" << proxy.user() << "\n"
                << "proxy_password=" << proxy.password() << "\n";
        }

        // The origin's requests, one file each, as they arrive.
        std::atomic<bool> done{false};
        std::thread recorder([&] {
            std::size_t written = 0;
            while (!done) {
                const std::vector<std::string> requests = origin.requests();
                for (; written < requests.size(); ++written) {
                    const std::string name = dir + "/origin/" + std::to_string(written + 1);
                    zeltest::writeTextFile(name + ".part", requests[written]);
                    std::rename((name + ".part").c_str(), (name + ".txt").c_str());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });

        const pid_t child = fork();
        if (child == 0) {
            setenv("ZEL_WINE_PEERS", peersFile.c_str(), 1);
            execvp(command[0], command.data());
            std::perror(command[0]);
            _exit(127);
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
        int rc = 1;
        for (;;) {
            const pid_t r = waitpid(child, &status, WNOHANG);
            if (r == child) {
                rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                std::cerr << "zel-wine-peers: time limit reached, stopping " << command[0] << "\n";
                kill(child, SIGTERM);
                waitpid(child, &status, 0);
                rc = 124;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        done = true;
        recorder.join();
        return rc;
    } catch (const std::exception &e) {
        std::cerr << "zel-wine-peers: " << e.what() << "\n";
        return 1;
    }
}
