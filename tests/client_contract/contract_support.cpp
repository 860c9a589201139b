#include "contract_support.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "api/zelcomms.h"
#include "comms/soap_comms.h"
#include "loopback_server.h"

#ifdef _WIN32
#include "transport/wininet/wininet_client.h"
#else
#include "peer_set.h"
#include "test_ca.h"
#include "transport/curl/curl_client.h"
#endif

namespace zelcontract {

namespace {

#ifdef _WIN32
// The Linux-side peers, from the list zel-wine-peers wrote.
const std::map<std::string, std::string> &wineList() {
    // Read once, on first use, so changing the variable later has no effect. An unset variable or
    // unreadable file leaves the map empty, which available() reports.
    static const std::map<std::string, std::string> list = [] {
        std::map<std::string, std::string> out;
        const char *file = std::getenv("ZEL_WINE_PEERS");
        if (file == nullptr)
            return out;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            // Splits at the first equals sign, so "a=b=c" gives key "a" and value "b=c". Lines
            // without one are skipped, and a repeated key keeps its last value.
            const std::size_t eq = line.find('=');
            if (eq != std::string::npos)
                out[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return out;
    }();
    return list;
}

std::string listed(const std::string &key) {
    auto it = wineList().find(key);
    if (it == wineList().end())
        throw std::runtime_error("ZEL_WINE_PEERS names no " + key);
    return it->second;
}
#else
// Stopped when the tests are done, before the process ends.
std::unique_ptr<zeltest::PeerSet> &peerSet() {
    static std::unique_ptr<zeltest::PeerSet> set;
    return set;
}

std::mutex &peerSetMutex() {
    static std::mutex m;
    return m;
}

zeltest::PeerSet &localPeers() {
    // The lock covers both the check and the creation, so two threads cannot each start a set. The
    // returned reference outlives the lock but is valid only until TearDown resets the pointer.
    std::lock_guard<std::mutex> lock(peerSetMutex());
    if (!peerSet())
        peerSet() = std::make_unique<zeltest::PeerSet>(300);
    return *peerSet();
}

class StopPeers : public ::testing::Environment {
public:
    void TearDown() override {
        std::lock_guard<std::mutex> lock(peerSetMutex());
        peerSet().reset();
    }
};

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment *const kStopPeers =
    ::testing::AddGlobalTestEnvironment(new StopPeers);
#endif

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace

std::vector<ClientKind> clients() {
#ifdef _WIN32
    return {{"Http", ClientId::WinInet}, {"Fake", ClientId::Fake}};
#else
    return {{"Http", ClientId::Curl}, {"Fake", ClientId::Fake}};
#endif
}

std::shared_ptr<zeltest::FakeClient> makeFake() {
    return std::make_shared<zeltest::FakeClient>();
}

std::shared_ptr<zel::transport::Client> makeClient(const ClientKind &kind,
                                                   zel::transport::ClientOptions options) {
    if (kind.id == ClientId::Fake)
        return makeFake();
#ifdef _WIN32
    // The test CA is in the prefix's root store for the run.
    return zel::transport::makeWinInetClient(options);
#else
    if (options.trustAnchorFile.empty())
        options.trustAnchorFile = localPeers().ca().caFile();
    return zel::transport::makeCurlClient(options);
#endif
}

Peers &Peers::get() {
    static Peers peers;
    return peers;
}

bool Peers::available(std::string &why) const {
#ifdef _WIN32
    if (wineList().empty()) {
        why = "no Linux-side peers (run the suite through zel-wine-peers)";
        return false;
    }
#else
    (void)why;
#endif
    return true;
}

std::uint16_t Peers::port(const std::string &name) {
#ifdef _WIN32
    return static_cast<std::uint16_t>(std::stoi(listed(name + "_port")));
#else
    return localPeers().port(name);
#endif
}

std::string Peers::value(const std::string &key) {
#ifdef _WIN32
    return listed(key);
#else
    return localPeers().value(key);
#endif
}

std::vector<std::string> Peers::recorded(const std::string &recorder) {
#ifdef _WIN32
    // zel-wine-peers writes each request to <dir>/<n>.txt as it arrives.
    std::vector<std::string> out;
    const std::string dir = listed(recorder + "_dir");
    // Counts up from 1 and stops at the first file that does not open, so files 1, 2 and 4 would
    // give two entries.
    for (int n = 1;; ++n) {
        std::ifstream in(dir + "/" + std::to_string(n) + ".txt", std::ios::binary);
        if (!in)
            break;
        std::ostringstream text;
        text << in.rdbuf();
        out.push_back(text.str());
    }
    return out;
#else
    return localPeers().recorded(recorder);
#endif
}

std::vector<std::string> Peers::proxyLog(const std::string &proxy, const std::string &text) {
#ifdef _WIN32
    const std::string path = listed(proxy + "_log");
#else
    const std::string path = localPeers().proxyLogPath(proxy);
#endif
    std::vector<std::string> lines;
    // The log is read afresh on each call, so lines written later need another call. An empty text
    // matches every line.
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos)
            lines.push_back(line);
    return lines;
}

std::string target(const std::string &uri, const std::string &extra) {
    // The arguments go in unescaped, so extra can carry whole elements such as the output of
    // proxyDetails.
    return "<Target><URI>" + uri + "</URI><Timeout>10</Timeout>" + extra + "</Target>";
}

std::string proxyDetails(const std::string &port, const std::string &user,
                         const std::string &password) {
    return "<ProxyDetails><Host>127.0.0.1</Host><Port>" + port + "</Port><Userid>" + user +
           "</Userid><Passwd>" + password + "</Passwd></ProxyDetails>";
}

Result sendOnce(const std::string &targetDescription, const std::string &request,
                std::shared_ptr<zel::transport::Client> client) {
    Result r;
    auto ctx = std::make_unique<SOAP_comms>(targetDescription.c_str(), nullptr, nullptr,
                                            std::move(client));
    const char *slot = nullptr;
    r.sendResult =
        zelCommsSendRequest(ctx.get(), ZEL_COMMS_REQUEST_GENERAL, request.c_str(), &slot, 0);
    r.status = zelCommsGetStatus(ctx.get());
    r.lastError = zelCommsGetLastError(ctx.get());
    // Results are copied into r before the context is closed, so they do not depend on memory the
    // context may own. A null slot leaves the text empty.
    if (slot != nullptr)
        r.text = slot;
    if (const char *f = zelCommsGetFault(ctx.get()))
        r.fault = f;
    // release() gives up ownership first, so the unique_ptr does not also delete the context.
    zelCommsCloseContext(ctx.release());
    return r;
}

bool namesClientError(const std::string &text, std::uint32_t code) {
    // The closing parenthesis is part of the match, so code 1200 is not found in a message that
    // names 12002.
    return text.find("(HTTP client error " + std::to_string(code) + ")") != std::string::npos;
}

std::string soapAnswer(const std::string &data) {
    return zeltest::httpResponse(
        200, zeltest::soap11Envelope("<zel2:zelRequestResponse><responseData>" + data +
                                     "</responseData></zel2:zelRequestResponse>"));
}

std::string connectAnswer() {
    return zeltest::httpResponse(
        200, zeltest::soap11Envelope("<zel2:zelConnectResponse><connectionHandle>1001"
                                     "</connectionHandle></zel2:zelConnectResponse>"));
}

zeltest::FakeResponse fakeAnswer(const std::string &httpAnswer) {
    zeltest::FakeResponse out;
    out.status = static_cast<std::uint32_t>(std::stoul(httpAnswer.substr(9, 3)));
    out.reason = httpAnswer.substr(13, httpAnswer.find("\r\n") - 13);
    out.body = zeltest::httpBody(httpAnswer);
    return out;
}

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void setEnvironment(const char *name, const char *value) {
#ifdef _WIN32
    // An empty value makes _putenv_s remove the variable, so null and "" act alike here, while
    // setenv below keeps a variable that is set but empty.
    _putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
#endif
}

} // namespace zelcontract
