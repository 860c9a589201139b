/*
 * Puts one problem of a request to the resolver and accepts the answer only when it carries what a
 * resend needs.
 */
#include "transport/error_dialog.h"

#include "transport/client.h"

namespace zel::transport {

bool askErrorDialog(const ErrorDialogResolver &resolver, std::uint32_t error, std::uint32_t status,
                    const std::string &url, ErrorDialogAnswer &answer) {
    if (!resolver)
        return false;
    ErrorDialogQuery query;
    query.error = error;
    query.status = error == inet::kErrorIncorrectPassword ? status : 0;
    query.url = url;
    // Overwrites the caller's answer even when the checks below then return false, so only a true
    // result makes it usable.
    answer = resolver(query);
    if (!answer.resolved)
        return false;
    if (error == inet::kErrorIncorrectPassword && answer.user.empty())
        return false;
    if (error == inet::kErrorClientAuthCertNeeded && answer.clientCertFile.empty())
        return false;
    return true;
}

} // namespace zel::transport
