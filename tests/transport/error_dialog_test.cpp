// What the error dialog's answer means for every client: which errors it may resolve, what the
// client stores on the request, and the code it answers with. Each row is one rule.
#include "transport/error_dialog.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "transport/client.h"

namespace {

using namespace zel::transport;
using Store = ErrorDialogDecision::Store;

constexpr std::uint32_t kRetry = inet::kErrorForceRetry; // 12032
constexpr std::uint32_t kDone = inet::kErrorSuccess;     // 0
constexpr std::uint32_t kNo = inet::kErrorCancelled;     // 1223

struct DialogCase {
    const char *name;
    std::uint32_t error;
    std::uint32_t status;
    bool resolved;
    const char *user;
    const char *certFile;
    bool alone; // the client accepts a date or authority problem alone
    bool takesCertificate;
    Store store;
    std::uint32_t code;
};

void PrintTo(const DialogCase &c, std::ostream *os) {
    *os << c.name;
}

const DialogCase kCases[] = {
    {"ServerCredentials", inet::kErrorIncorrectPassword, 401, true, "u", "", true, true,
     Store::ServerCredentials, kRetry},
    {"ProxyCredentials", inet::kErrorIncorrectPassword, 407, true, "u", "", true, true,
     Store::ProxyCredentials, kRetry},
    {"CredentialsWithoutAUserName", inet::kErrorIncorrectPassword, 401, true, "", "", true, true,
     Store::Nothing, kNo},
    {"CredentialsCancelled", inet::kErrorIncorrectPassword, 407, false, "u", "", true, true,
     Store::Nothing, kNo},
    {"CertificateDate", inet::kErrorSecCertDateInvalid, 0, true, "", "", true, true,
     Store::AcceptCertDate, kDone},
    {"CertificateDateNotAlone", inet::kErrorSecCertDateInvalid, 0, true, "", "", false, true,
     Store::Nothing, kNo},
    {"CertificateName", inet::kErrorSecCertCnInvalid, 0, true, "", "", false, true,
     Store::AcceptCertName, kDone},
    {"CertificateNameCancelled", inet::kErrorSecCertCnInvalid, 0, false, "", "", true, true,
     Store::Nothing, kNo},
    {"CertificateAuthority", inet::kErrorInvalidCa, 0, true, "", "", true, true,
     Store::AcceptCertAuthority, kDone},
    {"CertificateAuthorityNotAlone", inet::kErrorInvalidCa, 0, true, "", "", false, true,
     Store::Nothing, kNo},
    {"InsecureRedirect", inet::kErrorHttpsToHttpOnRedir, 0, true, "", "", true, true,
     Store::AllowInsecureRedirect, kDone},
    {"ClientCertificate", inet::kErrorClientAuthCertNeeded, 0, true, "", "c.pem", true, true,
     Store::ClientCertificate, kDone},
    {"ClientCertificateWithoutAFile", inet::kErrorClientAuthCertNeeded, 0, true, "", "", true, true,
     Store::Nothing, kNo},
    {"ClientCertificateNotTaken", inet::kErrorClientAuthCertNeeded, 0, true, "", "c.pem", true,
     false, Store::Nothing, kNo},
    {"AnErrorNoDecisionChanges", inet::kErrorConnectionReset, 0, true, "u", "c.pem", true, true,
     Store::Nothing, kNo},
};

class ErrorDialogTest : public ::testing::TestWithParam<DialogCase> {};

TEST_P(ErrorDialogTest, TheAnswerDecides) {
    const DialogCase &c = GetParam();
    ErrorDialogQuery asked;
    int calls = 0;
    const ErrorDialogResolver resolver = [&](const ErrorDialogQuery &q) {
        asked = q;
        ++calls;
        ErrorDialogAnswer a;
        a.resolved = c.resolved;
        a.user = c.user;
        a.password = "pw";
        a.clientCertFile = c.certFile;
        a.clientKeyFile = "k.pem";
        return a;
    };
    ErrorDialogFacts f(c.error, c.status, "https://127.0.0.1:8443/activation");
    f.acceptsDateOrAuthorityAlone = c.alone;
    f.takesClientCertificate = c.takesCertificate;
    const ErrorDialogDecision d = decideErrorDialog(resolver, f);
    EXPECT_EQ(1, calls);
    EXPECT_EQ(asked.error, c.error);
    EXPECT_EQ(asked.url, f.url);
    // Who asked is told with credentials only.
    EXPECT_EQ(asked.status, c.error == inet::kErrorIncorrectPassword ? c.status : 0u);
    EXPECT_EQ(d.store, c.store);
    EXPECT_EQ(d.code, c.code);
    if (d.store == Store::ServerCredentials || d.store == Store::ProxyCredentials) {
        EXPECT_EQ(d.answer.user, c.user);
        EXPECT_EQ(d.answer.password, "pw");
    }
    if (d.store == Store::ClientCertificate) {
        EXPECT_EQ(d.answer.clientCertFile, c.certFile);
        EXPECT_EQ(d.answer.clientKeyFile, "k.pem");
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, ErrorDialogTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DialogCase> &i) {
                             return std::string(i.param.name);
                         });

TEST(ErrorDialog, WithoutAResolverNothingIsResolved) {
    const ErrorDialogFacts f(inet::kErrorSecCertCnInvalid, 0, "https://127.0.0.1/");
    const ErrorDialogDecision d = decideErrorDialog(nullptr, f);
    EXPECT_EQ(d.store, Store::Nothing);
    EXPECT_EQ(d.code, kNo);
}

} // namespace
