// The system's proxy settings through the helper process (see curl_proxy_config.h).
#include "transport/curl/curl_proxy_config.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "transport/curl/curl_objects.h"
#include "transport/http_text.h"

extern char **environ;

namespace zel::transport::curl {

namespace {

using Clock = std::chrono::steady_clock;

// The variables libcurl reads (it ignores upper-case HTTP_PROXY), and that one.
const char *const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
// Their places in kProxyVariables.
enum ProxyVariable : std::size_t {
    kHttp,
    kHttpUpper,
    kHttps,
    kHttpsUpper,
    kAll,
    kAllUpper,
    kNo,
    kNoUpper
};

// The most of the helper's output that is read: its answer is a few lines.
constexpr std::size_t kMaxHelperOutput = 64 * 1024;

bool isProxyVariable(const char *entry) {
    for (const char *name : kProxyVariables) {
        const std::size_t n = std::strlen(name);
        if (std::strncmp(entry, name, n) == 0 && entry[n] == '=')
            return true;
    }
    return false;
}

bool executable(const std::string &path) {
    return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

std::string millisecondsText(std::uint32_t ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Whether the system's proxy library has settings to read: a desktop session (GNOME's and
// KDE's modules look for these variables) or the system-wide file. Without either it answers
// direct for every URL, which is then known without starting the helper.
bool systemSettingsPossible() {
    for (const char *name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID",
                             "KDE_FULL_SESSION"}) {
        const char *value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return true;
    }
    return ::access("/etc/sysconfig/proxy", F_OK) == 0;
}

// Runs the helper for url until it ends or the time is up; then its whole process group is
// killed, so that nothing it started outlives the look-up. False when it could not be started.
bool runHelper(const std::string &path, const std::string &url, std::uint32_t timeoutMs,
               std::string &output, bool &timedOut, std::string &problem) {
    timedOut = false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        problem = std::string("no pipe: ") + std::strerror(errno);
        return false;
    }
    // Its environment without the proxy variables: they are libcurl's to apply.
    std::vector<char *> env;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e)
        if (!isProxyVariable(*e))
            env.push_back(*e);
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    // None of the embedding program's descriptors.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    // A group of its own, which is ended as a whole; the signals as the defaults have them.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF);
    std::string pathCopy = path, urlCopy = url;
    char *argv[] = {pathCopy.data(), urlCopy.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        problem = "the helper " + path + " could not be started: " + std::strerror(spawned);
        return false;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        struct pollfd p = {fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            timedOut = true;
            break;
        }
        const ssize_t n = ready > 0 ? ::read(fds[0], buffer, sizeof buffer) : -1;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the helper closed its output: it has ended
        output.append(buffer, static_cast<std::size_t>(n));
        if (output.size() > kMaxHelperOutput)
            break;
    }
    ::close(fds[0]);
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return true;
}

// "http://127.0.0.1:3128" stays; "direct://" is DIRECT; anything else is skipped with the reason.
void takeEntry(const std::string &entry, ProxyDecision &d) {
    if (entry == "direct://") {
        d.proxies.push_back("DIRECT");
    } else if (startsWithNoCase(entry.data(), entry.size(), "http://")) {
        d.proxies.push_back(entry);
    } else if (startsWithNoCase(entry.data(), entry.size(), "socks")) {
        d.skipped.push_back(entry + ": skipped, the library does not use SOCKS proxies");
    } else {
        d.skipped.push_back(entry + ": skipped, the library uses plain HTTP proxies only");
    }
}

// The values of kProxyVariables, in their order, read once ("" for a variable not set or empty,
// which curl takes for not set).
using VariableValues = std::array<std::string, std::size(kProxyVariables)>;

VariableValues proxyVariableValues() {
    VariableValues values;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (const char *v = std::getenv(kProxyVariables[i]); v != nullptr)
            values[i] = v;
    return values;
}

std::vector<std::string> namesSet(const VariableValues &values) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!values[i].empty())
            names.emplace_back(kProxyVariables[i]);
    return names;
}

// The first of names whose value is set.
void takeFirst(const VariableValues &values, std::initializer_list<ProxyVariable> names,
               const char *&name, std::string &value) {
    for (ProxyVariable i : names)
        if (!values[i].empty()) {
            name = kProxyVariables[i];
            value = values[i];
            return;
        }
}

ProxyVariables proxyVariablesOf(const VariableValues &values) {
    ProxyVariables v;
    v.read = true;
    const char *ignored = nullptr;
    takeFirst(values, {kNo, kNoUpper}, ignored, v.noProxy);
    takeFirst(values, {kHttp, kAll, kAllUpper}, v.httpName, v.httpValue);
    takeFirst(values, {kHttps, kHttpsUpper, kAll, kAllUpper}, v.httpsName, v.httpsValue);
    return v;
}

} // namespace

std::vector<std::string> proxyVariablesSet() {
    return namesSet(proxyVariableValues());
}

const std::string *ProxyVariables::told(bool secure) const {
    static const std::string direct;
    // A bypass list of "*" alone passes every host by; no proxy variable leaves every host direct.
    if (noProxy == "*" || (httpValue.empty() && httpsValue.empty()))
        return &direct;
    // One proxy for both schemes, with no bypass list to apply.
    if (noProxy.empty() && httpValue == httpsValue)
        return secure ? &httpsValue : &httpValue;
    return nullptr;
}

const char *ProxyVariables::toldName(bool secure) const {
    const std::string *proxy = told(secure);
    return proxy == nullptr || proxy->empty() ? "" : secure ? httpsName : httpName;
}

std::string proxyHelperPath(const ClientOptions &options) {
    if (!options.proxyHelperPath.empty())
        return options.proxyHelperPath;
    Dl_info info = {};
    if (::dladdr(reinterpret_cast<void *>(&decideSystemProxy), &info) != 0 &&
        info.dli_fname != nullptr) {
        std::string module = info.dli_fname;
        const std::size_t slash = module.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : module.substr(0, slash);
        const std::string beside = folder + "/zelcomms/zelcomms-proxy-helper";
        if (executable(beside))
            return beside;
    }
#ifdef ZELCOMMS_PROXY_HELPER_INSTALLED
    if (executable(ZELCOMMS_PROXY_HELPER_INSTALLED))
        return ZELCOMMS_PROXY_HELPER_INSTALLED;
#endif
    return "";
}

void readHelperOutput(const std::string &output, bool complete, ProxyDecision &d) {
    std::string extension, config, refused, ignoreList;
    bool pacRan = false, downloadFailed = false;
    std::size_t pos = 0;
    bool configNext = false;
    while (pos < output.size()) {
        std::size_t end = output.find('\n', pos);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (configNext) {
            configNext = false;
            config = trim(line);
            continue;
        }
        if (line.rfind("Configuration extension is: ", 0) == 0) {
            extension = line.substr(28);
        } else if (line.rfind("Ignored list is:", 0) == 0) {
            ignoreList = trim(line.substr(16));
        } else if (line.rfind("Config is:", 0) == 0) {
            config = trim(line.substr(10));
            configNext = config.empty();
        } else if (line == "Unable to download PAC!") {
            downloadFailed = true;
        } else if (line.rfind("Pacrunner returned: ", 0) == 0) {
            pacRan = true;
            d.pacAnswer = line.substr(20);
        } else if (line.rfind("proxy ", 0) == 0) {
            takeEntry(line.substr(6), d);
        } else if (line.rfind("refused ", 0) == 0) {
            refused = line.substr(8);
        }
    }
    // Where the answer came from.
    std::string settings = "the system's proxy settings";
    if (extension.find("gnome") != std::string::npos)
        settings = "the GNOME proxy settings";
    else if (extension.find("kde") != std::string::npos)
        settings = "the KDE proxy settings";
    else if (extension.find("sysconfig") != std::string::npos)
        settings = "/etc/sysconfig/proxy";
    const bool pac = config.rfind("pac+", 0) == 0;
    const bool wpad = config.rfind("wpad://", 0) == 0;
    if (pac) {
        d.source = ProxyDecision::Source::Pac;
        d.sourceText = "PAC " + config.substr(4) + " (" + settings + ")";
    } else if (wpad) {
        d.source = ProxyDecision::Source::Wpad;
        d.sourceText = "WPAD, the PAC found by discovery (" + settings + ")";
    } else if (config.empty() || config == "direct://") {
        d.source = ProxyDecision::Source::None;
        d.sourceText = settings + ": no proxy";
    } else {
        d.source = ProxyDecision::Source::Desktop;
        d.sourceText = settings + " (manual)";
    }
    if (!ignoreList.empty() && d.source != ProxyDecision::Source::None)
        d.ignoreHosts = ignoreList;
    if (!refused.empty()) {
        d.failure = refused;
    } else if (!complete) {
        d.failure = "the system's proxy library gave no complete answer";
    } else if ((pac || wpad) && downloadFailed) {
        d.failure =
            (pac ? "the PAC " + config.substr(4) : std::string("no PAC was found by WPAD")) +
            (pac ? " could not be fetched" : "");
    } else if (pac && !pacRan) {
        d.failure = "the PAC " + config.substr(4) + " gave no answer (an error in the script)";
    }
    if (!d.failure.empty()) {
        d.source = ProxyDecision::Source::Failed;
        d.proxies.clear();
        d.skipped.clear();
        d.pacAnswer.clear();
    }
}

ProxyDecision decideSystemProxy(const std::string &url, const ClientOptions &options,
                                std::uint32_t timeoutMs, ProxyVariables *taken) {
    ProxyDecision d;
    const VariableValues values = proxyVariableValues();
    const std::vector<std::string> variables = namesSet(values);
    if (!values[kHttpUpper].empty() && values[kHttp].empty())
        d.ignored.push_back("HTTP_PROXY is set but not read, as libcurl does (a web server sets "
                            "it from a request's Proxy header); set http_proxy instead");
    if (!variables.empty()) {
        std::string names;
        for (const std::string &name : variables)
            names += (names.empty() ? "" : ", ") + name;
        d.source = ProxyDecision::Source::Environment;
        d.sourceText = "the proxy variables (" + names + " set), by libcurl's rules";
        d.ignored.push_back("the desktop's and the system's proxy settings are not read while a "
                            "proxy variable is set");
        if (taken != nullptr)
            *taken = proxyVariablesOf(values);
        return d;
    }
    if (!systemSettingsPossible()) {
        d.source = ProxyDecision::Source::None;
        d.sourceText = "no desktop session and no /etc/sysconfig/proxy: no system proxy settings";
        return d;
    }
    const Clock::time_point start = Clock::now();
    const std::string helper = proxyHelperPath(options);
    if (helper.empty()) {
        d.source = ProxyDecision::Source::Failed;
        d.failure = "the helper zelcomms-proxy-helper is not installed with the library";
        return d;
    }
    std::string output, problem;
    bool timedOut = false;
    if (!runHelper(helper, url, timeoutMs, output, timedOut, problem)) {
        d.source = ProxyDecision::Source::Failed;
        d.failure = problem;
    } else {
        const bool complete =
            output.size() >= 4 && output.compare(output.size() - 4, 4, "end\n") == 0;
        readHelperOutput(output, complete, d);
        if (timedOut) {
            d.failure = (d.sourceText.empty() ? std::string("the look-up")
                                              : "the look-up through " + d.sourceText) +
                        " did not end within the connect time-out of " +
                        millisecondsText(timeoutMs) + "; the process was ended";
            d.source = ProxyDecision::Source::Failed;
        }
    }
    d.lookupMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return d;
}

void decideSession(Session &s, const ClientOptions &options, const std::string &url,
                   std::uint32_t timeoutMs) {
    if (s.decided)
        return;
    s.decided = true;
    s.systemList = false;
    s.systemProxies.clear();
    s.systemIndex = 0;
    if (s.accessType != inet::kOpenTypePreconfig) {
        ProxyDecision &d = s.decision;
        d = ProxyDecision{};
        if (s.accessType == inet::kOpenTypeProxy) {
            d.source = ProxyDecision::Source::Target;
            d.sourceText = "ProxyDetails: " + s.proxy;
            d.proxies.push_back(s.proxy);
        } else {
            d.source = ProxyDecision::Source::None;
            d.sourceText = "no proxy";
        }
        const std::vector<std::string> variables = proxyVariablesSet();
        if (!variables.empty())
            d.ignored.push_back("the proxy variables (" + variables.front() +
                                (variables.size() > 1 ? ", ..." : "") +
                                ") are not read: the target description decides");
        return;
    }
    s.proxyVariables = ProxyVariables{};
    s.decision = decideSystemProxy(url, options, timeoutMs, &s.proxyVariables);
    if (s.decision.source == ProxyDecision::Source::Environment)
        return;
    // Every other answer is applied by the client, the variables left out.
    s.systemList = true;
    for (const std::string &entry : s.decision.proxies)
        s.systemProxies.push_back(entry == "DIRECT" ? std::string() : entry);
    if (s.systemProxies.empty())
        s.systemProxies.emplace_back();
}

} // namespace zel::transport::curl
