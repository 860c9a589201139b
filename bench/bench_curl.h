// libcurl pieces shared by the benchmarks' raw clients. Inline, so that only the programs that
// use libcurl link it (the runtime's own client must not).
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace zelbench {

// CURLOPT_WRITEFUNCTION / CURLOPT_HEADERFUNCTION appending to the std::string given as data.
inline size_t appendToString(char *data, size_t size, size_t count, void *out) {
    static_cast<std::string *>(out)->append(data, size * count);
    return size * count;
}

// Runs easy to its end on multi (the multi handle keeps its connection cache between
// transfers), then takes it off again: the transfer's result, and its status in *status.
inline CURLcode performOnMulti(CURLM *multi, CURL *easy, long *status) {
    curl_multi_add_handle(multi, easy);
    CURLcode rc = CURLE_OK;
    for (bool done = false; !done;) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg *m = curl_multi_info_read(multi, &left))
            if (m->msg == CURLMSG_DONE) {
                rc = m->data.result;
                done = true;
            }
        if (!done)
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    *status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, status);
    curl_multi_remove_handle(multi, easy);
    return rc;
}

} // namespace zelbench
