// Multi handles kept for the process's next sessions. A multi handle costs a socket pair and
// its set-up, and a session's is needed only while it transfers: the connections a session
// keeps live in its share handle, so that a multi handle carries nothing from one session into
// the next.
#pragma once

#include <curl/curl.h>

namespace zel::transport::curl {

// An idle multi handle of the process, or a new one (null without memory).
CURLM *takeMultiHandle();

// Gives back a multi handle that holds no transfer; it is kept for a later session, or cleaned
// up when enough are kept.
void giveBackMultiHandle(CURLM *multi);

} // namespace zel::transport::curl
