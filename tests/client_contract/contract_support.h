// What the client contract cases share: the clients under test, where each peer outside the
// test process is, and one exchange through the library over a given client.
//
// The suite runs the same cases against the build's HTTP client (the libcurl client on Linux,
// the WinInet client in the Windows build under Wine) and against the scripted fake
// (tests/transport/fake_client.h). The parameters have the same names on both ("Http" and
// "Fake"), so a case has the same CTest name on both platforms; a case a client cannot run is
// skipped with the limit named (ZEL_CLIENT_LIMIT), never left out of one build. On Linux the peers
// (stunnel, squid, tinyproxy and the servers behind them) are started in this process when a case
// first asks for them; under Wine zel-wine-peers has started them on the Linux side and lists them
// in ZEL_WINE_PEERS.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "fake_client.h"
#include "transport/client.h"
#include "transport/client_options.h"

namespace zelcontract {

enum class ClientId { Curl, WinInet, Fake };

struct ClientKind {
    const char *name; // the parameter's name in test names, the same on every platform
    ClientId id;
};

inline std::ostream &operator<<(std::ostream &os, const ClientKind &k) {
    return os << k.name;
}

// The clients of this build that the contract is run against.
std::vector<ClientKind> clients();

// A client of that kind made with the options; on Linux it trusts the test CA.
std::shared_ptr<zel::transport::Client> makeClient(const ClientKind &kind,
                                                   zel::transport::ClientOptions options = {});

// The scripted fake as a contract client: the case scripts it, then runs the exchange over it.
std::shared_ptr<zeltest::FakeClient> makeFake();

inline bool isFake(const ClientKind &kind) {
    return kind.id == ClientId::Fake;
}

// What keeps the scripted fake from running a case: it has no wire, so what only a client on
// the wire decides or a peer sees cannot be shown with it.
inline std::string fakeHasNoWire(const std::string &needs) {
    return "the scripted fake has no wire: this case needs " + needs;
}

// Ends a case as skipped for a client that cannot run it, naming the limit.
#define ZEL_CLIENT_LIMIT(applies, limit)                                                           \
    do {                                                                                           \
        if (applies)                                                                               \
            GTEST_SKIP() << (limit);                                                               \
    } while (0)

// A table of cases run against every client.
template <typename Row>
class ContractTable : public ::testing::TestWithParam<std::tuple<ClientKind, Row>> {
public:
    using RowType = Row;

protected:
    const ClientKind &kind() const { return std::get<0>(this->GetParam()); }
    const Row &row() const { return std::get<1>(this->GetParam()); }
    std::shared_ptr<zel::transport::Client>
    client(zel::transport::ClientOptions options = {}) const {
        return makeClient(kind(), std::move(options));
    }
};

// How gtest shows a row of a table in the test's name ("Http_Found"), instead of its bytes.
template <typename Row> void PrintTo(const std::tuple<ClientKind, Row> &row, std::ostream *os) {
    *os << std::get<0>(row).name << "_" << std::get<1>(row).name;
}

template <typename Row>
std::string tableName(const ::testing::TestParamInfo<std::tuple<ClientKind, Row>> &i) {
    return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name;
}

#define ZEL_CONTRACT_TABLE(prefix, suite, rows)                                                    \
    INSTANTIATE_TEST_SUITE_P(prefix, suite,                                                        \
                             ::testing::Combine(::testing::ValuesIn(::zelcontract::clients()),     \
                                                ::testing::ValuesIn(rows)),                        \
                             ::zelcontract::tableName<suite::RowType>)

// The peers outside the test process.
class Peers {
public:
    static Peers &get();
    // Whether they can be had here; when not, why.
    bool available(std::string &why) const;
    // The port of a named peer (tests/support/peer_set.h lists them), started on Linux at the
    // first call.
    std::uint16_t port(const std::string &name);
    std::string portText(const std::string &name) { return std::to_string(port(name)); }
    // "proxy_user", "proxy_password", "tinyproxy_user", "tinyproxy_password".
    std::string value(const std::string &key);
    // The requests a recording server outside the process received, in order.
    std::vector<std::string> recorded(const std::string &recorder);
    // The lines of a proxy's log ("proxy": squid's access log, "tinyproxy") that contain text.
    std::vector<std::string> proxyLog(const std::string &proxy, const std::string &text);
};

#define ZEL_NEEDS_PEERS()                                                                          \
    do {                                                                                           \
        std::string why_;                                                                          \
        if (!::zelcontract::Peers::get().available(why_))                                          \
            GTEST_SKIP() << why_;                                                                  \
    } while (0)

// The outcome of one exchange through the library.
struct Result {
    std::int32_t sendResult = -1;
    std::int32_t status = -1;
    std::int32_t lastError = -1;
    std::string text;  // the text slot: the response, or the fault text
    std::string fault; // the fault document
};

// "<Target><URI>uri</URI><Timeout>10</Timeout>extra</Target>"
std::string target(const std::string &uri, const std::string &extra = "");
// ProxyDetails for a proxy on 127.0.0.1.
std::string proxyDetails(const std::string &port, const std::string &user,
                         const std::string &password);
// One context over the client (null: the platform's), one request of type 3 (zelRequest),
// closed.
Result sendOnce(const std::string &targetDescription, const std::string &request,
                std::shared_ptr<zel::transport::Client> client = nullptr);
// " (HTTP client error <code>)" is in the text.
bool namesClientError(const std::string &text, std::uint32_t code);

// Canned answers of the exact-bytes server.
std::string soapAnswer(const std::string &data);
std::string connectAnswer();
// A response of the fake with the status and body of an HTTP answer.
zeltest::FakeResponse fakeAnswer(const std::string &httpAnswer);

// Polls (every 20 ms, at most timeoutMs) until fn() is true; the last value of fn().
template <typename F> bool eventually(F fn, int timeoutMs = 2000);

// Sets (value) or removes (null) a variable of this process's environment.
void setEnvironment(const char *name, const char *value);

// Sleeps on the calling thread.
void sleepMs(int ms);

template <typename F> bool eventually(F fn, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (fn())
            return true;
        sleepMs(20);
    }
    return fn();
}

} // namespace zelcontract
