/*
 * Delays loopback TCP packets by leaving them in a netfilter queue and sending each an accept
 * verdict when its hold time is over. The constructor configures the queue over netlink and starts
 * one background thread; delayPort() later installs the iptables rules that feed it. That thread
 * alone owns the list of held packets, while the port, counters and stop flag are atomics shared
 * with the caller. The destructor removes the rules first, then wakes the thread, which leaves
 * once its list is empty. A private network namespace has to be entered before the object is made.
 */
#include "roundtrip_delay.h"

#include "bench_support.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelbench {

namespace {

constexpr size_t kAlign = NLA_ALIGNTO;
// Rounds up to netlink's attribute alignment of 4: 9 gives (9 + 3) & ~3 = 12, and 12 stays 12. The
// mask relies on the alignment being a power of two.
size_t aligned(size_t n) {
    return (n + kAlign - 1) & ~(kAlign - 1);
}

// A netfilter queue message: netlink head, nfgenmsg, attributes.
class Message {
public:
    // Begins with 20 bytes, 16 of netlink head and 4 of nfgenmsg, to which attribute() appends.
    // The type holds the subsystem in its high byte and the queue message in its low byte; the
    // queue number travels in res_id in network byte order.
    Message(uint16_t type, uint16_t flags, uint8_t family, uint16_t queue) {
        buf_.resize(NLMSG_HDRLEN + aligned(sizeof(nfgenmsg)));
        auto *nlh = reinterpret_cast<nlmsghdr *>(buf_.data());
        nlh->nlmsg_type = static_cast<uint16_t>((NFNL_SUBSYS_QUEUE << 8) | type);
        nlh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
        auto *nfg = reinterpret_cast<nfgenmsg *>(buf_.data() + NLMSG_HDRLEN);
        nfg->nfgen_family = family;
        nfg->version = NFNETLINK_V0;
        nfg->res_id = htons(queue);
    }
    // nla_len leaves the padding out, but the buffer grows by the padded size. The 5 bytes of
    // nfqnl_msg_config_params give nla_len 9 and 12 more bytes, the last 3 zeroed by resize().
    void attribute(uint16_t type, const void *data, size_t size) {
        size_t at = buf_.size();
        buf_.resize(at + aligned(NLA_HDRLEN + size));
        nlattr attr{};
        attr.nla_len = static_cast<uint16_t>(NLA_HDRLEN + size);
        attr.nla_type = type;
        std::memcpy(buf_.data() + at, &attr, sizeof attr);
        std::memcpy(buf_.data() + at + NLA_HDRLEN, data, size);
    }
    bool send(int fd) {
        // The length is set last because each attribute changes it. The zeroed port id in the
        // address means the kernel.
        reinterpret_cast<nlmsghdr *>(buf_.data())->nlmsg_len = static_cast<uint32_t>(buf_.size());
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        return ::sendto(fd, buf_.data(), buf_.size(), 0, reinterpret_cast<sockaddr *>(&to),
                        sizeof to) == static_cast<ssize_t>(buf_.size());
    }

private:
    std::vector<char> buf_;
};

// Sends a configuration message and waits for the kernel's acknowledgement.
void configure(int fd, Message &m, const char *what) {
    // The next message on the socket is taken for the answer, so this has to run before packets
    // are queued and before run() reads the same socket. The constructor keeps that order.
    if (!m.send(fd))
        throw std::runtime_error(std::string("netfilter queue: cannot send ") + what);
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < static_cast<ssize_t>(NLMSG_HDRLEN))
        throw std::runtime_error(std::string("netfilter queue: no answer to ") + what);
    auto *nlh = reinterpret_cast<nlmsghdr *>(buf);
    // A request with NLM_F_ACK is answered by an NLMSG_ERROR message even on success, then with
    // error 0. A failure carries a negative errno, hence the sign change.
    if (nlh->nlmsg_type == NLMSG_ERROR) {
        auto *err = static_cast<nlmsgerr *>(NLMSG_DATA(nlh));
        if (err->error != 0)
            throw std::runtime_error(std::string("netfilter queue: ") + what + ": " +
                                     std::strerror(-err->error));
    }
}

void runIptables(const std::vector<std::string> &args) {
    std::vector<std::string> argv{"iptables", "-w"};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = waitProcess(startProcess(argv));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("iptables failed (is Debian's iptables installed?)");
}

// A packet the kernel keeps until its verdict: due is on the monotonicSeconds() clock, id is the
// kernel's number for it.
struct Held {
    double due;
    uint32_t id;
};

} // namespace

void enterOwnNetworkNamespace() {
    if (::unshare(CLONE_NEWNET) != 0)
        throw std::runtime_error(std::string("cannot make a network namespace (root needed): ") +
                                 std::strerror(errno));
    // A new namespace starts with its loopback device down. The socket is made after unshare(), so
    // the ioctls reach the new device and not the host's.
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0)
        ::close(s);
    if (!up)
        throw std::runtime_error("cannot bring the namespace's loopback device up");
}

PacketDelay::PacketDelay(uint16_t queue, int holdMs) : queue_(queue), holdMs_(holdMs) {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd_ < 0)
        throw std::runtime_error("no netfilter netlink socket");
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot bind the netfilter netlink socket");
    }
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // No destructor runs for a constructor that throws, so the descriptor is closed by hand before
    // the error goes on.
    try {
        Message bind(NFQNL_MSG_CONFIG, NLM_F_ACK, AF_UNSPEC, queue_);
        nfqnl_msg_config_cmd cmd{};
        cmd.command = NFQNL_CFG_CMD_BIND;
        cmd.pf = htons(AF_INET);
        bind.attribute(NFQA_CFG_CMD, &cmd, sizeof cmd);
        configure(fd_, bind, "the queue's binding");
        // The IPv4 and TCP heads are enough to count connections.
        Message params(NFQNL_MSG_CONFIG, NLM_F_ACK, AF_UNSPEC, queue_);
        nfqnl_msg_config_params p{};
        p.copy_range = htonl(64);
        p.copy_mode = NFQNL_COPY_PACKET;
        params.attribute(NFQA_CFG_PARAMS, &p, sizeof p);
        configure(fd_, params, "the queue's copy mode");
        // Held packets stay in the kernel's queue until their verdict and count against this
        // length.
        uint32_t maxLen = htonl(8192);
        Message len(NFQNL_MSG_CONFIG, NLM_F_ACK, AF_UNSPEC, queue_);
        len.attribute(NFQA_CFG_QUEUE_MAXLEN, &maxLen, sizeof maxLen);
        configure(fd_, len, "the queue's length");
    } catch (...) {
        ::close(fd_);
        throw;
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, because run() uses both descriptors straight away.
    thread_ = std::thread([this] { run(); });
}

PacketDelay::~PacketDelay() {
    try {
        runIptables({"-F", "OUTPUT"});
    } catch (const std::exception &) {
        // The namespace and its rules go away with this process anyway.
    }
    stop_ = true;
    uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) < 0) {
        // The thread also looks at stop_ every 100 ms.
    }
    thread_.join();
    ::close(wakeFd_);
    ::close(fd_);
}

void PacketDelay::delayPort(uint16_t port) {
    // Stored before the rules exist, so that run() compares the first queued packet with the right
    // port.
    port_ = port;
    setRules(port);
}

void PacketDelay::setRules(uint16_t port) {
    runIptables({"-F", "OUTPUT"});
    const std::string q = std::to_string(queue_), p = std::to_string(port);
    // Both directions of a loopback connection pass OUTPUT: the client's packets have the port as
    // destination, the server's as source. With --queue-bypass packets pass when no program is
    // bound to the queue, instead of being dropped.
    for (const char *dir : {"--dport", "--sport"})
        runIptables({"-A", "OUTPUT", "-o", "lo", "-p", "tcp", dir, p, "-j", "NFQUEUE",
                     "--queue-num", q, "--queue-bypass"});
}

void PacketDelay::run() {
    // The hold is the same for each packet, so due times enter in rising order and the front is
    // the next one to release. A hold that varied would need a sorted container.
    std::deque<Held> held;
    std::vector<char> buf(65536);
    auto verdict = [this](uint32_t id) {
        Message m(NFQNL_MSG_VERDICT, 0, AF_UNSPEC, queue_);
        nfqnl_msg_verdict_hdr v{};
        v.verdict = htonl(NF_ACCEPT);
        v.id = htonl(id);
        m.attribute(NFQA_VERDICT_HDR, &v, sizeof v);
        m.send(fd_);
    };
    while (true) {
        double now = monotonicSeconds();
        while (!held.empty() && held.front().due <= now) {
            verdict(held.front().id);
            held.pop_front();
        }
        if (stop_ && held.empty())
            break;
        // Packets already due were released above, so the wait is positive. It is split for
        // ppoll(): 0.0025 s becomes 0 s and 2500000 ns, a fraction that poll()'s whole
        // milliseconds would lose.
        double wait = held.empty() ? 0.1 : held.front().due - now;
        timespec ts{static_cast<time_t>(wait),
                    static_cast<long>((wait - static_cast<long>(wait)) * 1e9)};
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::ppoll(fds, 2, &ts, nullptr) <= 0)
            continue;
        if (fds[1].revents & POLLIN) {
            // Reading resets the eventfd's counter; left unread, it would make ppoll() return at
            // once on each turn.
            uint64_t count = 0;
            if (::read(wakeFd_, &count, sizeof count) < 0)
                continue;
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0)
            continue;
        const double due = monotonicSeconds() + holdMs_ / 1000.0;
        int len = static_cast<int>(n);
        for (auto *nlh = reinterpret_cast<nlmsghdr *>(buf.data()); NLMSG_OK(nlh, len);
             nlh = NLMSG_NEXT(nlh, len)) {
            if (nlh->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET))
                continue;
            const char *at = static_cast<const char *>(NLMSG_DATA(nlh)) + aligned(sizeof(nfgenmsg));
            const char *end = reinterpret_cast<const char *>(nlh) + nlh->nlmsg_len;
            bool haveId = false;
            uint32_t id = 0;
            const unsigned char *payload = nullptr;
            size_t payloadLen = 0;
            while (at + NLA_HDRLEN <= end) {
                nlattr attr;
                std::memcpy(&attr, at, sizeof attr);
                // A length shorter than the attribute head would keep the walk from advancing, and
                // one past the end would leave the message, so either ends it.
                if (attr.nla_len < NLA_HDRLEN || at + attr.nla_len > end)
                    break;
                const char *data = at + NLA_HDRLEN;
                switch (attr.nla_type & NLA_TYPE_MASK) {
                case NFQA_PACKET_HDR: {
                    nfqnl_msg_packet_hdr h;
                    std::memcpy(&h, data, sizeof h);
                    id = ntohl(h.packet_id);
                    haveId = true;
                    break;
                }
                case NFQA_PAYLOAD:
                    payload = reinterpret_cast<const unsigned char *>(data);
                    payloadLen = attr.nla_len - NLA_HDRLEN;
                    break;
                default:
                    break;
                }
                at += aligned(attr.nla_len);
            }
            if (!haveId)
                continue;
            ++packets_;
            // IPv4 head, then TCP: destination port and flags.
            if (payload && payloadLen >= 20 && (payload[0] >> 4) == 4) {
                // The low half of the first byte counts 4-byte words: 0x45 gives a head of 20
                // bytes, and 34 bytes are then needed to reach the TCP flags at offset 13.
                size_t ihl = (payload[0] & 0x0f) * 4u;
                if (payloadLen >= ihl + 14) {
                    const unsigned char *tcp = payload + ihl;
                    uint16_t dport = static_cast<uint16_t>((tcp[2] << 8) | tcp[3]);
                    unsigned flags = tcp[13];
                    // SYN (0x02) without ACK (0x10) marks a client's opening segment. A
                    // retransmitted SYN is counted again.
                    if (dport == port_.load() && (flags & 0x02) && !(flags & 0x10))
                        ++syns_;
                }
            }
            held.push_back({due, id});
        }
    }
}

} // namespace zelbench
