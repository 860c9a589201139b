// Resident memory of one long-lived exchange context.
//
// One context, zelCommsOpenContext once, then zelCommsSendRequest (type
// general) over and over; the local activation service answers each request
// at once with a response of the chosen size ("!reply=<text>"). VmRSS and
// VmHWM are read after 10, 1,000 and 10,000 exchanges. For comparison the
// same loop runs with the runtime's own client (ActivationBindingProxy in
// keep-alive, UTF-8 string mode, nothing released between calls). Each
// series runs in a fresh process so that its figures are its own.
//
//   zel-bench-memory [--quick | --long]

#include "api/zelcomms.h"
#include "bench_support.h"

#include "soapActivationBindingProxy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace zelbench;

namespace {

// Sizes of the response text in bytes; the request is seven bytes longer because of its "!reply="
// prefix.
const size_t kSmall = 100;
const size_t kLarge = 1024 * 1024;

// Longest a series may take before it stops short of its next count, and the
// most resident memory the runtime's own client may be allowed to reach
// (it grows by about twice the response size per exchange).
const double kTimeBudgetSeconds = 180;
// 6 GiB in KiB, that is 6,291,456, the unit in which main estimates a series' growth before
// comparing.
const long kRssBudgetKb = 6L * 1024 * 1024;

// "10,1000" gives {10, 1000}. An empty string gives an empty vector, which printTable relies on
// for a series without a "reached" entry. An item that is not a number becomes 0.
std::vector<long> parseCounts(const std::string &text) {
    std::vector<long> counts;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        counts.push_back(std::atol(item.c_str()));
    return counts;
}

// The inverse of parseCounts: main uses it to pass the counts to the child, and the child to
// report the counts it reached.
std::string joinCounts(const std::vector<long> &counts) {
    std::string s;
    for (long c : counts)
        s += (s.empty() ? "" : ",") + std::to_string(c);
    return s;
}

// One exchange client: the library through its public interface, or the
// runtime's own client.
class Client {
public:
    // Virtual because runSeries deletes either client through a Client pointer.
    virtual ~Client() = default;
    // Sends the request; returns the response text (checked by the caller on
    // the first exchange only).
    virtual void exchange(const std::string &request, const char **response, size_t *length) = 0;
};

// Keeps one context from constructor to destructor, so whatever a call leaves allocated in it
// shows up in the later figures. The response pointer is the one the latest call put in slot_; use
// it before the next exchange, as runSeries does.
class LibraryClient final : public Client {
public:
    explicit LibraryClient(uint16_t port) {
        std::string target = targetDescriptionFor(port);
        int32_t rc = zelCommsOpenContext(target.c_str(), &ctx_, nullptr, nullptr);
        if (rc != ZEL_COMMS_OPENED)
            fail("zelCommsOpenContext returned " + std::to_string(rc));
    }
    ~LibraryClient() override { zelCommsCloseContext(ctx_); }
    void exchange(const std::string &request, const char **response, size_t *length) override {
        int32_t rc =
            zelCommsSendRequest(ctx_, ZEL_COMMS_REQUEST_GENERAL, request.c_str(), &slot_, 0);
        if (rc != ZEL_COMMS_RESPONSE_RECEIVED)
            fail("zelCommsSendRequest returned " + std::to_string(rc) + ", last error " +
                 std::to_string(zelCommsGetLastError(ctx_)) + ": " + (slot_ ? slot_ : "(no text)"));
        *response = slot_;
        *length = 0; // measured by the caller when it checks
    }

private:
    zelCommsContext *ctx_ = nullptr;
    const char *slot_ = nullptr;
};

// Connects once in the constructor and sends the handle it got with each request. The response
// pointer leads into response_, which the next exchange writes again, so it holds only until then.
class RuntimeClient final : public Client {
public:
    explicit RuntimeClient(uint16_t port)
        : endpoint_(endpointFor(port)), proxy_(SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING) {
        // soap_endpoint is a bare pointer into endpoint_, so that string must not change while the
        // proxy is in use.
        proxy_.soap_endpoint = endpoint_.c_str();
        if (proxy_.zelConnect(10, handle_) != SOAP_OK)
            fail("zelConnect with the runtime's client failed: " + faultText());
    }
    void exchange(const std::string &request, const char **response, size_t *length) override {
        // No destroy() between calls: this is the growth the library avoids.
        if (proxy_.zelRequest(handle_, request, false, response_) != SOAP_OK)
            fail("zelRequest with the runtime's client failed: " + faultText());
        *response = response_.c_str();
        *length = response_.size();
    }

private:
    // The proxy formats its current fault into a fixed buffer, so a description longer than 1023
    // characters is cut.
    std::string faultText() {
        char buf[1024];
        proxy_.soap_sprint_fault(buf, sizeof buf);
        return buf;
    }
    // Must stay declared before proxy_: members are built in this order and destroyed in reverse,
    // so the string exists for as long as the proxy that points into it.
    std::string endpoint_;
    ActivationBindingProxy proxy_;
    ULONG64 handle_ = 0;
    std::string response_;
};

// A measurement child: one series, results to the parent.
int runSeries(const std::map<std::string, std::string> &opts) {
    // at() throws std::out_of_range for a missing option, so all six options read here are
    // mandatory.
    ResultWriter out(std::atoi(opts.at("result-fd").c_str()));
    const std::string kind = opts.at("client");
    const size_t size = static_cast<size_t>(std::atol(opts.at("size").c_str()));
    const uint16_t port = static_cast<uint16_t>(std::atoi(opts.at("port").c_str()));
    const std::vector<long> counts = parseCounts(opts.at("counts"));
    const double budget = std::atof(opts.at("budget").c_str());

    // Both texts are built before the "start" figures are read. Their memory, about 2 MiB in the
    // large series, therefore belongs to the baseline and not to the client.
    const std::string expected = makeText(size);
    const std::string request = "!reply=" + expected;

    out.put("start.rss", statusKb("VmRSS"));
    out.put("start.hwm", statusKb("VmHWM"));
    // Created between the "start" and "open" readings, so the difference between those two rows is
    // the cost of one open context.
    Client *client = nullptr;
    if (kind == "library")
        client = new LibraryClient(port);
    else
        client = new RuntimeClient(port);
    out.put("open.rss", statusKb("VmRSS"));
    out.put("open.hwm", statusKb("VmHWM"));

    const double t0 = monotonicSeconds();
    // Runs on across the counts and is never reset: with counts 10 and 1000 the second round adds
    // 990 exchanges on the same client. The counts must therefore ascend.
    long done = 0;
    std::vector<long> reached;
    for (size_t k = 0; k < counts.size(); ++k) {
        for (; done < counts[k]; ++done) {
            const char *response = nullptr;
            size_t length = 0;
            client->exchange(request, &response, &length);
            if (done == 0) {
                // The library client reports length 0 and leaves the measuring to this place. Only
                // the first response is measured and compared, so the later exchanges carry no
                // cost of checking.
                if (length == 0 && response)
                    length = std::strlen(response);
                if (!response || length != expected.size() ||
                    std::memcmp(response, expected.data(), length) != 0)
                    fail(kind + ": the first response is not the requested text");
            }
        }
        // Time since the first exchange, not since the previous count, so each "time s" cell
        // includes the rows above it.
        const double elapsed = monotonicSeconds() - t0;
        const long rss = statusKb("VmRSS");
        const std::string key = std::to_string(counts[k]);
        out.put(key + ".rss", rss);
        out.put(key + ".hwm", statusKb("VmHWM"));
        out.put(key + ".seconds", elapsed);
        reached.push_back(counts[k]);
        // The mean so far times the next count is the total time at that count, including what is
        // already spent. If 1,000 exchanges took 50 s, 10,000 are projected at 500 s, and a budget
        // of 180 s ends the series here.
        if (k + 1 < counts.size()) {
            const double perExchange = elapsed / static_cast<double>(done);
            const double projected = perExchange * static_cast<double>(counts[k + 1]);
            if (projected > budget) {
                out.put("stopped", "projected " + std::to_string(static_cast<long>(projected)) +
                                       " s for " + std::to_string(counts[k + 1]) + " exchanges");
                break;
            }
        }
    }
    // Lists only the counts really measured; printTable takes the last two of them for the growth
    // line.
    out.put("reached", joinCounts(reached));
    // Closed after the last reading, so nothing that closing releases lowers the figures.
    delete client;
    return 0;
}

// One column of the table: client is the value of the child's --client option, label the heading,
// and r the child's results under keys such as "start.hwm" or "1000.rss".
struct Series {
    std::string client;
    std::string label;
    std::map<std::string, std::string> r;
};

// Returns -1 for a key the child did not report, which no real reading can be; printTable prints
// such a cell as "not run".
long get(const Series &s, const std::string &key) {
    auto it = s.r.find(key);
    return it == s.r.end() ? -1 : std::atol(it->second.c_str());
}

// The "start" and "open" rows have no seconds, so they get -1 here and an empty time cell.
double getSeconds(const Series &s, const std::string &key) {
    auto it = s.r.find(key);
    return it == s.r.end() ? -1 : std::atof(it->second.c_str());
}

// Takes the full list of counts for the size, not the list a series was given, so a count that was
// left out or not reached still has its row.
void printTable(const std::string &title, const std::vector<long> &counts,
                const std::vector<Series> &series) {
    std::printf("\n%s\n", title.c_str());
    std::printf("  %-10s", "exchanges");
    for (const auto &s : series)
        std::printf(" | %-30s", s.label.c_str());
    std::printf("\n  %-10s", "");
    // 9 + 9 + 10 digits and two spaces make 30 characters, the width of the label above and of the
    // "not run" and growth cells.
    for (size_t i = 0; i < series.size(); ++i)
        std::printf(" | %9s %9s %10s", "VmRSS KiB", "VmHWM KiB", "time s");
    std::printf("\n");
    std::vector<std::string> rows = {"start", "open"};
    for (long c : counts)
        rows.push_back(std::to_string(c));
    for (const auto &row : rows) {
        std::printf("  %-10s", row == "start"  ? "(start)"
                               : row == "open" ? "(opened)"
                                               : row.c_str());
        for (const auto &s : series) {
            long rss = get(s, row + ".rss"), hwm = get(s, row + ".hwm");
            if (rss < 0) {
                std::printf(" | %-30s", "not run");
                continue;
            }
            double secs = getSeconds(s, row + ".seconds");
            if (secs < 0)
                std::printf(" | %9ld %9ld %10s", rss, hwm, "");
            else
                std::printf(" | %9ld %9ld %10.2f", rss, hwm, secs);
        }
        std::printf("\n");
    }
    // Growth per exchange between the last two counts each series reached.
    std::printf("  %-10s", "growth");
    for (const auto &s : series) {
        std::vector<long> reached = parseCounts(s.r.count("reached") ? s.r.at("reached") : "");
        // Growth is a difference, so a series that reached fewer than two counts has none to show.
        if (reached.size() < 2) {
            std::printf(" | %-30s", "-");
            continue;
        }
        long a = reached[reached.size() - 2], b = reached.back();
        // The readings are in KiB, hence the 1024. From 5,000 KiB after 1,000 exchanges to 5,900
        // KiB after 10,000 is 900 * 1024 / 9,000, printed as 102 B/exchange.
        double perExchange = static_cast<double>(get(s, std::to_string(b) + ".rss") -
                                                 get(s, std::to_string(a) + ".rss")) *
                             1024.0 / static_cast<double>(b - a);
        char cell[64];
        std::snprintf(cell, sizeof cell, "%.0f B/exchange (%ld..%ld)", perExchange, a, b);
        std::printf(" | %-30s", cell);
    }
    std::printf("\n");
    for (const auto &s : series)
        if (s.r.count("stopped"))
            std::printf("  %s stopped early: %s\n", s.label.c_str(), s.r.at("stopped").c_str());
}

} // namespace

int main(int argc, char **argv) {
    clearProxyEnvironment();
    auto opts = parseOptions(argc, argv);
    // The program plays both roles: main below starts a child with --client for each series, and
    // that option leads it here instead of to the table.
    if (opts.count("client"))
        return runSeries(opts);
    if (opts.count("help")) {
        std::printf("usage: zel-bench-memory [--quick | --long]\n"
                    "  --quick  fewer exchanges (up to 1,000 of 100 B, 100 of 1 MiB)\n"
                    "  --long   no time limit per series (10,000 exchanges of 1 MiB as well)\n");
        return 0;
    }
    const bool quick = opts.count("quick") != 0;
    // 1e9 seconds is over 31 years, so no projection exceeds it. --long lifts only the time limit:
    // given together with --quick, the short lists of counts still apply.
    const double budget = opts.count("long") ? 1e9 : kTimeBudgetSeconds;

    struct Size {
        size_t bytes;
        std::string title;
        std::vector<long> counts;
    };
    std::vector<Size> sizes = {
        {kSmall, "Responses of 100 B",
         quick ? std::vector<long>{10, 100, 1000} : std::vector<long>{10, 1000, 10000}},
        {kLarge, "Responses of 1 MiB",
         quick ? std::vector<long>{10, 100} : std::vector<long>{10, 100, 1000, 10000}},
    };

    std::printf("zel-bench-memory%s: resident memory of one context over many exchanges\n",
                quick                ? " --quick"
                : opts.count("long") ? " --long"
                                     : "");
    std::printf(
        "Each series is a fresh process with its own local activation service; the request\n"
        "is \"!reply=<text>\" (so it is as large as the response), sent with type general.\n"
        "library: zelCommsOpenContext once, zelCommsSendRequest each time.\n"
        "runtime client: ActivationBindingProxy, SOAP_IO_KEEPALIVE|SOAP_C_UTFSTRING,\n"
        "zelConnect once, zelRequest each time, no soap_end between calls.\n"
        "%s\n",
        opts.count("long") ? "--long: every count is run, without a time limit."
                           : "A series stops short of its next count when that would take over "
                             "180 s (--long: no limit).");
    // Flushed because the first series can take minutes before the next output.
    std::fflush(stdout);

    for (const auto &size : sizes) {
        std::vector<Series> series = {{"library", "library (zelCommsSendRequest)", {}},
                                      {"runtime", "runtime client (no soap_end)", {}}};
        for (auto &s : series) {
            std::vector<long> counts = size.counts;
            // The runtime's client keeps about twice the response per exchange:
            // leave out the counts that would exceed the memory budget.
            if (s.client == "runtime") {
                // At 1 MiB a count of 1,000 is estimated at 2,252,800 KiB and stays, while 10,000
                // would need 22,528,000 KiB and is left out. At 100 B even 10,000 needs only about
                // 2,148 KiB.
                std::vector<long> allowed;
                for (long c : counts)
                    if (static_cast<double>(c) * 2.2 * static_cast<double>(size.bytes) / 1024.0 <
                        static_cast<double>(kRssBudgetKb))
                        allowed.push_back(c);
                // For 10,000 responses of 1 MiB the figure is 21.48, cut to "about 21 GiB".
                if (allowed.size() < counts.size())
                    s.r["stopped"] =
                        "left out " + std::to_string(counts.back()) + " exchanges (about " +
                        std::to_string(static_cast<long>(static_cast<double>(counts.back()) * 2.2 *
                                                         static_cast<double>(size.bytes) /
                                                         (1024.0 * 1024.0 * 1024.0))) +
                        " GiB of growth)";
                counts = allowed;
            }
            // Lives for one pass of the loop, so the next series gets a new service that has not
            // handled this one's requests.
            ServiceProcess service;
            auto r = runChild({"--client", s.client, "--size", std::to_string(size.bytes),
                               "--counts", joinCounts(counts), "--port",
                               std::to_string(service.port()), "--budget", std::to_string(budget)});
            // Saved first because the assignment below replaces the whole map. A "stopped" entry
            // from the child wins over this note, since that series ended even before the counts
            // it was allowed.
            std::string note = s.r.count("stopped") ? s.r["stopped"] : "";
            s.r = r;
            if (!note.empty() && !s.r.count("stopped"))
                s.r["stopped"] = note;
        }
        printTable(size.title, size.counts, series);
        std::fflush(stdout);
    }
    return 0;
}
