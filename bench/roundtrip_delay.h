// Packet delay for zel-bench-roundtrip, inside a network namespace of the benchmark's own:
// a netfilter queue holder. Every TCP packet that leaves on the loopback device to or from
// one chosen port is queued to this process, held for a fixed time and then let through in
// the order it came, so a round trip between a client and the server on that port takes
// twice the hold. This kernel has no netem; the queue is netfilter's own (nfnetlink_queue),
// spoken to through a netlink socket, and the rules are set with iptables.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace zelbench {

class PacketDelay {
public:
    // Binds queue `queue` of the current network namespace; throws std::runtime_error when
    // netfilter's queue is not there. No packet is queued before delayPort().
    PacketDelay(uint16_t queue, int holdMs);
    ~PacketDelay(); // removes the rules and lets every held packet through

    // From now on the packets to and from this loopback port (and no others) are held.
    void delayPort(uint16_t port);
    // Connections opened to the delayed port (SYN without ACK) and packets held, so far.
    uint64_t connectionsOpened() const { return syns_.load(); }
    uint64_t packetsHeld() const { return packets_.load(); }

private:
    void run();
    void setRules(uint16_t port);

    int fd_ = -1;
    int wakeFd_ = -1;
    uint16_t queue_;
    int holdMs_;
    std::atomic<uint16_t> port_{0};
    std::atomic<uint64_t> syns_{0};
    std::atomic<uint64_t> packets_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Moves this process into a network namespace of its own with the loopback device up (every
// child started later shares it); the namespace goes away with the last process in it.
// Must run before any thread is started. Throws std::runtime_error when it cannot.
void enterOwnNetworkNamespace();

} // namespace zelbench
