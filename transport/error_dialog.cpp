#include "transport/error_dialog.h"

#include "transport/client.h"

namespace zel::transport {

namespace {

using Store = ErrorDialogDecision::Store;

// What a resolved answer to the error stores; Nothing when the client cannot store it, or no
// decision of the dialog changes the error.
Store storeFor(const ErrorDialogFacts &facts) {
    switch (facts.error) {
    case inet::kErrorIncorrectPassword:
        return facts.status == inet::kHttpStatusProxyAuthReq ? Store::ProxyCredentials
                                                             : Store::ServerCredentials;
    case inet::kErrorSecCertDateInvalid:
        return facts.acceptsDateOrAuthorityAlone ? Store::AcceptCertDate : Store::Nothing;
    case inet::kErrorSecCertCnInvalid:
        return Store::AcceptCertName;
    case inet::kErrorInvalidCa:
        return facts.acceptsDateOrAuthorityAlone ? Store::AcceptCertAuthority : Store::Nothing;
    case inet::kErrorHttpsToHttpOnRedir:
        return Store::AllowInsecureRedirect;
    case inet::kErrorClientAuthCertNeeded:
        return facts.takesClientCertificate ? Store::ClientCertificate : Store::Nothing;
    default:
        return Store::Nothing;
    }
}

} // namespace

ErrorDialogDecision decideErrorDialog(const ErrorDialogResolver &resolver,
                                      const ErrorDialogFacts &facts) {
    ErrorDialogDecision decision;
    decision.code = inet::kErrorCancelled;
    if (!resolver)
        return decision;
    ErrorDialogQuery query;
    query.error = facts.error;
    query.status = facts.error == inet::kErrorIncorrectPassword ? facts.status : 0;
    query.url = facts.url;
    ErrorDialogAnswer answer = resolver(query);
    // Credentials need a user name (the password may be empty), 12044 a certificate.
    if (!answer.resolved || (facts.error == inet::kErrorIncorrectPassword && answer.user.empty()) ||
        (facts.error == inet::kErrorClientAuthCertNeeded && answer.clientCertFile.empty()))
        return decision;
    decision.store = storeFor(facts);
    if (decision.store == Store::Nothing)
        return decision;
    decision.code =
        facts.error == inet::kErrorIncorrectPassword ? inet::kErrorForceRetry : inet::kErrorSuccess;
    decision.answer = std::move(answer);
    return decision;
}

} // namespace zel::transport
