// Shared pieces of the binding tests: a proxy in the library's mode pointed at
// a loopback server, and one way to call any of the seven operations.
#pragma once

#include "loopback_server.h"
#include "soapActivationBindingProxy.h"

#include <gtest/gtest.h>

#include <string>

namespace zelsoaptest {

// SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING, the mode the exchange context uses.
constexpr soap_mode kLibraryMode = 0x2000010;
static_assert(kLibraryMode == (SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING), "library mode");

enum class Op {
    Connect,
    Disconnect,
    Request,
    ActivateRequest,
    ReturnRequest,
    RepairRequest,
    ReceiveDataRequest
};

constexpr Op kAllOps[] = {Op::Connect,           Op::Disconnect,    Op::Request,
                          Op::ActivateRequest,   Op::ReturnRequest, Op::RepairRequest,
                          Op::ReceiveDataRequest};

inline const char *opName(Op op) {
    switch (op) {
    case Op::Connect:
        return "zelConnect";
    case Op::Disconnect:
        return "zelDisconnect";
    case Op::Request:
        return "zelRequest";
    case Op::ActivateRequest:
        return "zelActivateRequest";
    case Op::ReturnRequest:
        return "zelReturnRequest";
    case Op::RepairRequest:
        return "zelRepairRequest";
    case Op::ReceiveDataRequest:
        return "zelReceiveDataRequest";
    }
    return "";
}

// The request values of an operation; each operation takes the ones it has.
struct OpInput {
    int timeout = 0;
    ULONG64 handle = 0;
    std::string data;
    bool block = false;
};

// The outputs; only the one of the operation called is passed to it.
struct OpOutput {
    ULONG64 handle = 0;
    bool dummy = false;
    std::string text;
};

// Checks the output that the operation fills in.
inline void expectOutput(Op op, const OpOutput &out, const OpOutput &expected) {
    switch (op) {
    case Op::Connect:
        EXPECT_EQ(out.handle, expected.handle);
        break;
    case Op::Disconnect:
        EXPECT_EQ(out.dummy, expected.dummy);
        break;
    default:
        EXPECT_EQ(out.text, expected.text);
        break;
    }
}

// Calls the short form, or the full form when endpoint or action is given.
inline int callOp(ActivationBindingProxy &p, Op op, const OpInput &in, OpOutput &out,
                  const char *endpoint = nullptr, const char *action = nullptr) {
    switch (op) {
    case Op::Connect:
        return p.zelConnect(endpoint, action, in.timeout, out.handle);
    case Op::Disconnect:
        return p.zelDisconnect(endpoint, action, in.handle, out.dummy);
    case Op::Request:
        return p.zelRequest(endpoint, action, in.handle, in.data, in.block, out.text);
    case Op::ActivateRequest:
        return p.zelActivateRequest(endpoint, action, in.handle, in.data, in.block, out.text);
    case Op::ReturnRequest:
        return p.zelReturnRequest(endpoint, action, in.handle, in.data, in.block, out.text);
    case Op::RepairRequest:
        return p.zelRepairRequest(endpoint, action, in.handle, in.data, in.block, out.text);
    case Op::ReceiveDataRequest:
        return p.zelReceiveDataRequest(endpoint, action, in.handle, out.text);
    }
    return -1;
}

// The same through the short forms only (null endpoint, null action).
inline int callShort(ActivationBindingProxy &p, Op op, const OpInput &in, OpOutput &out) {
    switch (op) {
    case Op::Connect:
        return p.zelConnect(in.timeout, out.handle);
    case Op::Disconnect:
        return p.zelDisconnect(in.handle, out.dummy);
    case Op::Request:
        return p.zelRequest(in.handle, in.data, in.block, out.text);
    case Op::ActivateRequest:
        return p.zelActivateRequest(in.handle, in.data, in.block, out.text);
    case Op::ReturnRequest:
        return p.zelReturnRequest(in.handle, in.data, in.block, out.text);
    case Op::RepairRequest:
        return p.zelRepairRequest(in.handle, in.data, in.block, out.text);
    case Op::ReceiveDataRequest:
        return p.zelReceiveDataRequest(in.handle, out.text);
    }
    return -1;
}

// "<zel2:<op>Response>children</zel2:<op>Response>"
inline std::string responseElement(Op op, const std::string &children) {
    std::string name = std::string("zel2:") + opName(op) + "Response";
    return "<" + name + ">" + children + "</" + name + ">";
}

// A 200 answer carrying a SOAP 1.1 envelope with the given Body content.
inline zeltest::CannedResponse ok11(const std::string &bodyContent) {
    return {zeltest::httpResponse(200, zeltest::soap11Envelope(bodyContent))};
}

// A proxy built like the exchange context builds it, aimed at a loopback server.
class BindingTest : public ::testing::Test {
protected:
    void SetUp() override {
        endpoint_ = server_.url("/activation");
        proxy_.soap_endpoint = endpoint_.c_str();
        // A wedged exchange ends the test instead of hanging it.
        proxy_.connect_timeout = 10;
        proxy_.recv_timeout = 10;
        proxy_.send_timeout = 10;
    }

    // Body of the n-th request the server received.
    std::string requestBody(size_t n) const {
        auto all = server_.requests();
        return n < all.size() ? zeltest::httpBody(all[n]) : std::string();
    }

    zeltest::LoopbackServer server_;
    std::string endpoint_;
    ActivationBindingProxy proxy_{kLibraryMode};
};

} // namespace zelsoaptest
