// zel-wine-peers: the Linux-side peers of the Windows suite under Wine.
//
//   zel-wine-peers --dir DIR [--max-seconds N] -- COMMAND [ARGS...]
//
// A Windows program under Wine cannot start a Linux program and read its output, so the
// peers are started here: the local activation service (also behind stunnel) and every peer of
// zeltest::PeerSet (stunnel with each certificate of the test CA in front of recording servers,
// squid and tinyproxy with Basic credentials). Then COMMAND runs with ZEL_WINE_PEERS naming
// DIR/peers.txt, a list of key=value lines (<peer>_port, <recorder>_dir, <proxy>_user,
// <proxy>_password, <proxy>_log, ...); the requests of each recording server are written to
// DIR/<recorder>/<n>.txt as they arrive.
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
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "activation_service.h"
#include "external_process.h"
#include "peer_set.h"
#include "test_ca.h"
#include "tls_server.h"

namespace {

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

        zeltest::PeerSet peers(maxSeconds);
        const zeltest::TestCa &ca = peers.ca();
        zeltest::ActivationService service({"--log-connections"});
        // One for the test that counts connections, which no other test uses.
        zeltest::ActivationService countedService({"--log-connections"});
        zeltest::TlsServerOptions tlsOptions;
        tlsOptions.maxSeconds = maxSeconds;
        zeltest::TlsServer goodService(ca.valid().cert, ca.valid().key, service.port(), tlsOptions);

        const std::string peersFile = dir + "/peers.txt";
        {
            std::ofstream out(peersFile);
            out << "ca_file=" << ca.caFile() << "\n"
                << "service_port=" << service.port() << "\n"
                << "service_log=" << service.logPath() << "\n"
                << "counted_service_port=" << countedService.port() << "\n"
                << "counted_service_log=" << countedService.logPath() << "\n"
                << "service_tls_port=" << goodService.port() << "\n"
                << "origin_port=" << peers.recorderPort("origin") << "\n";
            for (const std::string &name : zeltest::PeerSet::peerNames())
                out << name << "_port=" << peers.port(name) << "\n";
            for (const std::string &name : zeltest::PeerSet::recorderNames()) {
                if (std::system(("mkdir -p '" + dir + "/" + name + "'").c_str()) != 0)
                    throw std::runtime_error("cannot make " + dir + "/" + name);
                out << name << "_dir=" << dir << "/" << name << "\n";
            }
            for (const char *proxy : {"proxy", "tinyproxy"})
                out << proxy << "_user=" << peers.value(std::string(proxy) + "_user") << "\n"
                    << proxy << "_password=" << peers.value(std::string(proxy) + "_password")
                    << "\n"
                    << proxy << "_log=" << peers.proxyLogPath(proxy) << "\n";
        }

        // The recording servers' requests, one file each, as they arrive.
        std::atomic<bool> done{false};
        std::thread recorder([&] {
            std::map<std::string, std::size_t> written;
            while (!done) {
                for (const std::string &name : zeltest::PeerSet::recorderNames()) {
                    const std::vector<std::string> requests = peers.recorded(name);
                    for (std::size_t &n = written[name]; n < requests.size(); ++n) {
                        const std::string file = dir + "/" + name + "/" + std::to_string(n + 1);
                        zeltest::writeTextFile(file + ".part", requests[n]);
                        std::rename((file + ".part").c_str(), (file + ".txt").c_str());
                    }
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
