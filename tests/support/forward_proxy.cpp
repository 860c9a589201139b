#include "forward_proxy.h"

#include "loopback_server.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zeltest {

namespace {

const char *const kSquid = "/usr/sbin/squid";

const char *helperOf(ProxyAuthScheme scheme) {
    switch (scheme) {
    case ProxyAuthScheme::Digest:
        return "/usr/lib/squid/digest_file_auth";
    case ProxyAuthScheme::Ntlm:
        return "/usr/lib/squid/ntlm_fake_auth";
    case ProxyAuthScheme::Basic:
        break;
    }
    return "/usr/lib/squid/basic_ncsa_auth";
}

// An MD5-crypt password line ("user:$apr1$..."), as htpasswd writes it.
std::string passwordLine(const std::string &dir, const std::string &user,
                         const std::string &password) {
    std::string out = dir + "/passwd.out";
    // The hash is the command's only output on success.
    runProgramOrThrow({"openssl", "passwd", "-apr1", "-salt", "zeltests", password}, out);
    std::string hash = readTextFile(out);
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
        hash.pop_back();
    return user + ":" + hash + "\n";
}

} // namespace

const char *proxyAuthSchemeName(ProxyAuthScheme scheme) {
    switch (scheme) {
    case ProxyAuthScheme::Digest:
        return "Digest";
    case ProxyAuthScheme::Ntlm:
        return "NTLM";
    case ProxyAuthScheme::Basic:
        break;
    }
    return "Basic";
}

bool proxyAuthHelperInstalled(ProxyAuthScheme scheme) {
    return ::access(helperOf(scheme), X_OK) == 0;
}

ForwardProxy::ForwardProxy(ForwardProxyOptions options)
    : options_(std::move(options)), dir_(makeTempDir("zel-proxy")) {
    try {
        writeTextFile(dir_ + "/passwd", passwordLine(dir_, options_.user, options_.password));
        // digest_file_auth reads "user:password" lines.
        writeTextFile(dir_ + "/digest", options_.user + ":" + options_.password + "\n");
        // Run as root, squid drops to its own user, which must be able to
        // write its logs and read the password file.
        struct passwd *pw = ::geteuid() == 0 ? ::getpwnam("proxy") : nullptr;
        if (pw) {
            for (const char *f : {"", "/passwd", "/digest"})
                if (::chown((dir_ + f).c_str(), pw->pw_uid, pw->pw_gid) != 0)
                    throw std::runtime_error("ForwardProxy: chown failed");
        }
        for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
            port_ = unusedLoopbackPort(options_.address);
            std::ostringstream conf;
            conf << "http_port " << urlHost(options_.address) << ":" << port_ << "\n"
                 << "pid_filename " << dir_ << "/squid.pid\n"
                 << "cache_log " << dir_ << "/cache.log\n"
                 << "access_log stdio:" << dir_ << "/access.log\n"
                 << "cache_store_log none\n"
                 << "coredump_dir " << dir_ << "\n"
                 << "netdb_filename none\n"
                 << "pinger_enable off\n"
                 << "cache deny all\n"
                 << "cache_mem 4 MB\n"
                 << "shutdown_lifetime 0 seconds\n"
                 << "logfile_rotate 0\n"
                 << "dns_nameservers 127.0.0.1\n"
                 << "forwarded_for delete\n"
                 << "via off\n";
            if (pw)
                conf << "cache_effective_user proxy\n";
            if (options_.requireAuth) {
                for (ProxyAuthScheme scheme : options_.schemes) {
                    switch (scheme) {
                    case ProxyAuthScheme::Basic:
                        conf << "auth_param basic program " << helperOf(scheme) << " " << dir_
                             << "/passwd\n"
                             << "auth_param basic children 2 startup=1 idle=1\n"
                             << "auth_param basic realm zelcomms-test\n";
                        break;
                    case ProxyAuthScheme::Digest:
                        conf << "auth_param digest program " << helperOf(scheme) << " " << dir_
                             << "/digest\n"
                             << "auth_param digest children 2 startup=1 idle=1\n"
                             << "auth_param digest realm zelcomms-test\n";
                        break;
                    case ProxyAuthScheme::Ntlm:
                        conf << "auth_param ntlm program " << helperOf(scheme) << " -S\n"
                             << "auth_param ntlm children 2 startup=1 idle=1\n";
                        break;
                    }
                }
                // ntlm_fake_auth takes every password and hands squid the user name with
                // bytes of the NTLM message around it ("z\\zeluserw"), so with NTLM the user
                // is matched as a part of the name.
                const bool ntlm = std::find(options_.schemes.begin(), options_.schemes.end(),
                                            ProxyAuthScheme::Ntlm) != options_.schemes.end();
                conf << "acl authenticated " << (ntlm ? "proxy_auth_regex " : "proxy_auth ")
                     << options_.user
                     << "\n"
                     // An authentication ACL at the end of a deny line makes squid ask again
                     // (407) instead of refusing (403) when the credentials are not admitted.
                     << "http_access deny !authenticated\n"
                     << "http_access allow authenticated\n";
            } else {
                conf << "http_access allow all\n";
            }
            conf << "http_access deny all\n";
            std::string confFile = dir_ + "/squid.conf";
            writeTextFile(confFile, conf.str());
            auto proc = std::make_unique<ExternalProcess>(
                std::vector<std::string>{kSquid, "-N", "-f", confFile}, dir_ + "/stdout.log",
                options_.maxSeconds);
            if (proc->waitForPort(port_, 20000, options_.address))
                process_ = std::move(proc);
        }
        if (!process_)
            throw std::runtime_error("ForwardProxy: squid did not start\n" + log());
    } catch (...) {
        process_.reset();
        removeTree(dir_);
        throw;
    }
}

ForwardProxy::~ForwardProxy() {
    // squid takes a few seconds for a clean shutdown; nothing of it is kept.
    if (process_)
        process_->stop(200);
    process_.reset();
    removeTree(dir_);
}

std::string ForwardProxy::url() const {
    return "http://" + urlHost(options_.address) + ":" + std::to_string(port_);
}

std::vector<std::string> ForwardProxy::accessLog() const {
    std::vector<std::string> lines;
    std::istringstream in(readTextFile(dir_ + "/access.log"));
    for (std::string line; std::getline(in, line);)
        // Connections without a request (the readiness probe) are logged too.
        if (!line.empty() && line.find("transaction-end-before-headers") == std::string::npos)
            lines.push_back(line);
    return lines;
}

std::string ForwardProxy::log() const {
    return readTextFile(dir_ + "/cache.log") + readTextFile(dir_ + "/stdout.log");
}

} // namespace zeltest
