/* A small program of a library user: built against the installed header and
 * library only. With a service URI it runs one exchange against it. */
#include <zelcomms.h>

#include <stdio.h>
#include <string.h>

/* Checks first that a null target description gives a failed context with a fault document, then,
   when a service URI is passed, opens a second context, sends one request and compares the echoed
   answer. The first check that fails prints its reason to stderr through this function, and its
   return value becomes the exit status 1. */
static int fail(const char *what) {
    fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

int main(int argc, char **argv) {
    zelCommsContext *ctx = NULL;
    const char *slot = NULL;
    const char *fault;
    char target[512];

    if (zelCommsOpenContext(NULL, &ctx, NULL, NULL) != ZEL_COMMS_FAILED || ctx == NULL)
        return fail("a null target description did not fail");
    fault = zelCommsGetFault(ctx);
    if (fault == NULL || strstr(fault, "<FaultId>30</FaultId>") == NULL)
        return fail("no fault document with error 30");
    /* A context whose opening failed still exists and has to be closed before the pointer is
       reused. */
    zelCommsCloseContext(ctx);
    ctx = NULL;

    if (argc > 1) {
        snprintf(target, sizeof target, "<Target><URI>%s</URI><Timeout>10</Timeout></Target>",
                 argv[1]);
        if (zelCommsOpenContext(target, &ctx, NULL, NULL) != ZEL_COMMS_OPENED)
            return fail("the context did not open");
        if (zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, "hello", &slot, 0) !=
            ZEL_COMMS_RESPONSE_RECEIVED)
            return fail(slot ? slot : "the request failed");
        if (slot == NULL || strcmp(slot, "echo:hello") != 0)
            return fail("unexpected response");
        if (zelCommsCloseContext(ctx) != 1)
            return fail("closing failed");
    }
    puts("consumer: OK");
    return 0;
}
