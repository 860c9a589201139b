// The memory account of a runtime context, on the proxy and the runtime's own socket transport:
// what reading an answer is charged, the budget's refusal and the deadline during the
// resolution of references.
#include "binding_support.h"

#include <chrono>

#include "soap/memory_account.h"

namespace zelsoaptest {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// `count` references to one string of `size` bytes after the response.
std::string referencesTo(std::size_t count, std::size_t size) {
    std::string out = responseElement(Op::Request, "<responseData>x</responseData>");
    for (std::size_t i = 0; i < count; ++i)
        out += "<r xsi:type=\"xsd:string\" href=\"#big\"/>";
    return out + "<big id=\"big\" xsi:type=\"xsd:string\">" + std::string(size, 'a') + "</big>";
}

class AccountTest : public BindingTest {
protected:
    void SetUp() override {
        BindingTest::SetUp();
        ASSERT_EQ(SOAP_OK, zel::account::attach(&proxy_));
    }
    int request(OpOutput &out) {
        OpInput in;
        in.handle = 1;
        return callShort(proxy_, Op::Request, in, out);
    }
};

// The text of a read string counts in the runtime's blocks and as its value; it is held at most
// twice at a time (the runtime's read buffer, 2 MiB for 1 MiB, and its copy; then the copy and the
// value), and once as the value after the read.
TEST_F(AccountTest, AReadStringIsChargedInTheBlocksAndAsItsValue) {
    server_.enqueue(ok11(responseElement(Op::Request, "<responseData>" + std::string(kMiB, 's') +
                                                          "</responseData>")));
    zel::account::beginOperation(&proxy_);
    OpOutput out;
    ASSERT_EQ(SOAP_OK, request(out));
    EXPECT_EQ(kMiB, out.text.size());
    // The value (1 MiB and its object) on top of the runtime's blocks.
    const zel::account::Figures figures = zel::account::figures(&proxy_);
    EXPECT_GE(figures.values, kMiB + sizeof(std::string));
    EXPECT_LT(figures.used, figures.values + kMiB / 2);
    EXPECT_GE(figures.highWater, 3 * kMiB);
    EXPECT_LT(figures.highWater, 3 * kMiB + kMiB / 2);
    EXPECT_EQ(zel::account::Shortage::None, zel::account::shortage(&proxy_));
}

// 100 references to 256 KiB would copy 25 MiB: refused by a budget of 4 MiB before the copies,
// with the high-water mark within it; after the values are released the next operation reads.
TEST_F(AccountTest, TheBudgetRefusesCopiesBeforeTheyAreMade) {
    server_.enqueue(ok11(referencesTo(100, 256 * 1024)));
    server_.enqueue(ok11(referencesTo(2, 256 * 1024)));
    zel::account::setBudget(&proxy_, 4 * kMiB);
    zel::account::beginOperation(&proxy_);
    OpOutput out;
    EXPECT_EQ(SOAP_EOM, request(out));
    EXPECT_EQ(zel::account::Shortage::Budget, zel::account::shortage(&proxy_));
    EXPECT_LE(zel::account::figures(&proxy_).highWater, 4 * kMiB);
    const std::string text = zel::account::shortageText(&proxy_);
    EXPECT_NE(std::string::npos, text.find("needed more than the budget of 4 MiB")) << text;
    EXPECT_NE(std::string::npos,
              text.find(std::to_string(100 * (256 * 1024 + 32)) + " more were asked for"))
        << text;

    proxy_.destroy();
    zel::account::beginOperation(&proxy_);
    EXPECT_LT(zel::account::figures(&proxy_).used, kMiB);
    ASSERT_EQ(SOAP_OK, request(out));
    EXPECT_EQ("x", out.text);
    EXPECT_EQ(zel::account::Shortage::None, zel::account::shortage(&proxy_));
}

// A deadline already past stops the resolution of a long chain (c0 -> ... -> c3000) with the
// bound in the text; without it the chain resolves.
TEST_F(AccountTest, TheResolutionStopsAtTheDeadline) {
    std::string body = responseElement(Op::Request, "<responseData href=\"#c0\"/>");
    for (int i = 0; i < 3000; ++i)
        body += "<c id=\"c" + std::to_string(i) + "\" xsi:type=\"xsd:string\" href=\"#c" +
                std::to_string(i + 1) + "\"/>";
    body += "<c id=\"c3000\" xsi:type=\"xsd:string\">end</c>";
    server_.enqueue(ok11(body));
    server_.enqueue(ok11(body));
    zel::account::beginOperation(&proxy_);
    zel::account::setDeadline(&proxy_, std::chrono::steady_clock::now() - std::chrono::seconds(1),
                              5);
    OpOutput out;
    EXPECT_EQ(SOAP_EOF, request(out));
    EXPECT_EQ(zel::account::Shortage::Time, zel::account::shortage(&proxy_));
    EXPECT_EQ("Resolving the answer's references went past the bound of 5 s on one operation "
              "(OperationTimeout)",
              zel::account::shortageText(&proxy_));

    proxy_.destroy();
    zel::account::beginOperation(&proxy_);
    ASSERT_EQ(SOAP_OK, request(out));
    EXPECT_EQ("end", out.text);
}

} // namespace
} // namespace zelsoaptest
