// The runtime's own client as a user of the runtime's packages builds it: the
// proxy generated from the service declaration by the installed soapcpp2,
// linked against the installed libgsoap++ (its own sockets, its default
// compile-time settings). A measurement worker of zel-bench-throughput.
//
//   zel-bench-runtime-client --port P --size S [--cpu C]
//       the worker protocol of bench_support.h
//   zel-bench-runtime-client --life --port P --size S [--cpu C]
//       the same, each exchange a whole context life: a new proxy, zelConnect, zelRequest,
//       zelDisconnect, the proxy destroyed and its connection closed
//   zel-bench-runtime-client --port P --size S --capture FILE
//       writes the HTTP request this client sends for that text to FILE,
//       and the one of a zelConnect to FILE.connect

#include "bench_support.h"

#include "ActivationBinding.nsmap"
#include "soapActivationBindingProxy.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

using namespace zelbench;

namespace {

// Keep-alive and UTF-8 strings, as the library's runtime context; the values
// read are released after each exchange, which keeps the connection.
class RuntimeClient final : public WorkerClient {
public:
    RuntimeClient(uint16_t port, const std::string &request)
        : endpoint_(endpointFor(port)), request_(request),
          proxy_(SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING) {
        proxy_.soap_endpoint = endpoint_.c_str();
    }
    ~RuntimeClient() override { proxy_.destroy(); }
    // zelConnect once, as the library does when a context sends first.
    void connect() {
        if (proxy_.zelConnect(10, handle_) != SOAP_OK)
            fail("zelConnect with the runtime's client failed: " + faultText());
        proxy_.destroy();
    }
    void exchange() override {
        if (proxy_.zelRequest(handle_, request_, false, response_) != SOAP_OK)
            fail("zelRequest with the runtime's client failed: " + faultText());
        proxy_.destroy();
    }
    bool check(const std::string &expected) override { return response_ == expected; }

    // The bytes the proxy writes for a zelRequest (or a zelConnect), written
    // to a stream.
    std::string capture(bool connectCall) {
        std::ostringstream os;
        proxy_.fopen = nullptr; // no socket: everything goes to the stream
        proxy_.os = &os;
        int rc = connectCall ? proxy_.send_zelConnect(nullptr, nullptr, 10)
                             : proxy_.send_zelRequest(nullptr, nullptr, handle_, request_, false);
        proxy_.os = nullptr;
        proxy_.destroy();
        if (rc != SOAP_OK)
            fail("could not capture the request the proxy writes: " + faultText());
        return os.str();
    }

private:
    std::string faultText() {
        char buf[1024];
        proxy_.soap_sprint_fault(buf, sizeof buf);
        return buf;
    }
    std::string endpoint_;
    std::string request_;
    ActivationBindingProxy proxy_;
    ULONG64 handle_ = 0;
    std::string response_;
};

// One context life per exchange, as a program that uses the proxy once would.
class LifeClient final : public WorkerClient {
public:
    LifeClient(uint16_t port, const std::string &request)
        : endpoint_(endpointFor(port)), request_(request) {}
    void exchange() override {
        ActivationBindingProxy proxy(SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING);
        proxy.soap_endpoint = endpoint_.c_str();
        ULONG64 handle = 0;
        bool dummy = false;
        if (proxy.zelConnect(10, handle) != SOAP_OK ||
            proxy.zelRequest(handle, request_, false, response_) != SOAP_OK ||
            proxy.zelDisconnect(handle, dummy) != SOAP_OK)
            fail("a context life with the runtime's client failed");
        proxy.destroy();
    }
    bool check(const std::string &expected) override { return response_ == expected; }

private:
    std::string endpoint_;
    std::string request_;
    std::string response_;
};

} // namespace

int main(int argc, char **argv) {
    auto opts = parseOptions(argc, argv);
    if (opts.count("capture")) {
        RuntimeClient client(static_cast<uint16_t>(std::atoi(opts["port"].c_str())),
                             requestTextFor(static_cast<size_t>(std::atol(opts["size"].c_str()))));
        std::ofstream out(opts["capture"], std::ios::binary);
        out << client.capture(false);
        std::ofstream connectOut(opts["capture"] + ".connect", std::ios::binary);
        connectOut << client.capture(true);
        return out.good() && connectOut.good() ? 0 : 1;
    }
    if (opts.count("life"))
        return runWorker(opts, [](uint16_t port, const std::string &request) {
            return std::unique_ptr<WorkerClient>(std::make_unique<LifeClient>(port, request));
        });
    return runWorker(opts, [](uint16_t port, const std::string &request) {
        auto client = std::make_unique<RuntimeClient>(port, request);
        client->connect();
        return std::unique_ptr<WorkerClient>(std::move(client));
    });
}
