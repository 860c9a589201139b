/* A Visual Studio user's program, built from the Windows package alone: compiled in MSVC mode
 * (clang-cl) and linked by lld-link against lib/zelcomms.lib. There is no Windows SDK or MSVC
 * C runtime on the build machine, so the program has its own entry point and declares the
 * few Win32 functions it calls (they are taken from the system DLLs).
 *
 * It prints the DLL's version resource (the fixed file and product versions and the
 * FileVersion and ProductVersion texts) and, when ZEL_CONSUMER_URI names a service, runs one
 * exchange against it. Exit status 0 when everything behaved as expected. */
#include <zelcomms.h>

/* Runs from its own entry point without a C runtime: it checks that a null target description
   fails, prints the DLL's version resource and, if a service is named, exchanges one request with
   it. Text gathers in one static buffer and reaches standard output in a single write when the
   process ends. A failed check ends the process with status 1 and does not return, so the code
   after each check can rely on what was checked. */
typedef void *HANDLE;
typedef unsigned long DWORD;
typedef unsigned short WCHAR;

#define ZEL_WINAPI __declspec(dllimport) __stdcall
HANDLE ZEL_WINAPI GetStdHandle(DWORD which);
int ZEL_WINAPI WriteFile(HANDLE file, const void *data, DWORD size, DWORD *written,
                         void *overlapped);
__declspec(noreturn) void ZEL_WINAPI ExitProcess(unsigned int code);
DWORD ZEL_WINAPI GetEnvironmentVariableA(const char *name, char *buffer, DWORD size);
HANDLE ZEL_WINAPI GetModuleHandleA(const char *name);
DWORD ZEL_WINAPI GetModuleFileNameW(HANDLE module, WCHAR *name, DWORD size);
DWORD ZEL_WINAPI GetFileVersionInfoSizeW(const WCHAR *file, DWORD *handle);
int ZEL_WINAPI GetFileVersionInfoW(const WCHAR *file, DWORD handle, DWORD size, void *data);
int ZEL_WINAPI VerQueryValueW(const void *block, const WCHAR *path, void **value, unsigned *size);

/* A negative handle number in an unsigned type: -11 becomes 4294967285 in the 32-bit DWORD. */
#define ZEL_STD_OUTPUT ((DWORD)-11)

/* The first fields of VS_FIXEDFILEINFO. */
struct fixed_file_info {
    /* Six 4-byte fields, 24 bytes, laid directly over the resource's memory, so their order and
       size must not change. */
    DWORD signature, struc_version, file_version_ms, file_version_ls, product_version_ms,
        product_version_ls;
};

static char out_buffer[2048];
static unsigned out_length;

/* Text past the 2048 bytes is dropped without an error. No terminator is stored, as out_length
   gives the size to write. */
static void put(const char *text) {
    while (*text && out_length < sizeof out_buffer)
        out_buffer[out_length++] = *text++;
}

/* Digits are found lowest first and put from the end: 120 is stored as 0, 2, 1. The loop runs once
   even for 0, and a 32-bit number has at most 10 digits, so 12 places are enough. */
static void put_number(DWORD n) {
    char digits[12];
    int i = 0;
    do {
        digits[i++] = (char)('0' + n % 10);
        n /= 10;
    } while (n);
    while (i) {
        char c[2] = {digits[--i], 0};
        put(c);
    }
}

/* Stops at the length or at a zero, whichever comes first, since the length may count the
   terminator. Characters outside ASCII become a question mark. */
static void put_wide(const WCHAR *text, unsigned length) {
    unsigned i;
    for (i = 0; i < length && text[i]; ++i) {
        char c[2] = {text[i] < 128 ? (char)text[i] : '?', 0};
        put(c);
    }
}

static __declspec(noreturn) void finish(unsigned code) {
    DWORD written;
    WriteFile(GetStdHandle(ZEL_STD_OUTPUT), out_buffer, out_length, &written, 0);
    ExitProcess(code);
}

/* The text gathered before the failure is written too, so the output shows how far the program
   came. */
static __declspec(noreturn) void fail(const char *what) {
    put("msvc consumer: FAILED: ");
    put(what);
    put("\n");
    finish(1);
}

/* The loop stops at the first difference or at the end of a. The last comparison is then true only
   if both ended: "ab" against "abc" compares 0 with 'c' and gives 0. */
static int same(const char *a, const char *b) {
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

static void show_versions(void) {
    static WCHAR dll[1024];
    static unsigned char info[8192];
    static const WCHAR root[] = {'\\', 0};
    static const WCHAR file_version[] = L"\\StringFileInfo\\040904B0\\FileVersion";
    static const WCHAR product_version[] = L"\\StringFileInfo\\040904B0\\ProductVersion";
    struct fixed_file_info *fixed;
    WCHAR *text;
    unsigned size;
    DWORD ignored, length;

    if (!GetModuleFileNameW(GetModuleHandleA("zelcomms.dll"), dll, 1024))
        fail("zelcomms.dll is not loaded");
    length = GetFileVersionInfoSizeW(dll, &ignored);
    if (length == 0 || length > sizeof info || !GetFileVersionInfoW(dll, 0, sizeof info, info))
        fail("zelcomms.dll has no version resource");
    /* The query gives a pointer into info, not a copy. The size is checked before the signature is
       read through it. */
    if (!VerQueryValueW(info, root, (void **)&fixed, &size) || size < sizeof *fixed ||
        fixed->signature != 0xFEEF04BDul)
        fail("no fixed version information");
    put("file version ");
    /* Each DWORD packs two 16-bit numbers, the higher first: 0x00010002 prints as 1.2. */
    put_number(fixed->file_version_ms >> 16);
    put(".");
    put_number(fixed->file_version_ms & 0xFFFF);
    put(".");
    put_number(fixed->file_version_ls >> 16);
    put(".");
    put_number(fixed->file_version_ls & 0xFFFF);
    put("\nproduct version ");
    put_number(fixed->product_version_ms >> 16);
    put(".");
    put_number(fixed->product_version_ms & 0xFFFF);
    put(".");
    put_number(fixed->product_version_ls >> 16);
    put(".");
    put_number(fixed->product_version_ls & 0xFFFF);
    if (!VerQueryValueW(info, file_version, (void **)&text, &size))
        fail("no FileVersion text");
    put("\nFileVersion ");
    put_wide(text, size);
    if (!VerQueryValueW(info, product_version, (void **)&text, &size))
        fail("no ProductVersion text");
    put("\nProductVersion ");
    put_wide(text, size);
    put("\n");
}

static void exchange(const char *uri) {
    static char target[600];
    zelCommsContext *ctx = 0;
    const char *slot = 0;
    unsigned n = 0;

    put("exchange with ");
    put(uri);
    put("\n");
    {
        const char *parts[] = {"<Target><URI>", uri, "</URI><Timeout>10</Timeout></Target>"};
        unsigned i;
        for (i = 0; i < 3; ++i) {
            const char *p = parts[i];
            /* One byte is kept for the terminator. The caller's URI has at most 511 characters,
               and with the 13 before it and the 36 after it the text takes 560 of the 600 bytes. */
            while (*p && n + 1 < sizeof target)
                target[n++] = *p++;
        }
        target[n] = 0;
    }
    if (zelCommsOpenContext(target, &ctx, 0, 0) != ZEL_COMMS_OPENED)
        fail("the context did not open");
    if (zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, "hello", &slot, 0) !=
        ZEL_COMMS_RESPONSE_RECEIVED)
        fail(slot ? slot : "the request failed");
    if (slot == 0 || !same(slot, "echo:hello"))
        fail("unexpected response");
    put("response ");
    put(slot);
    put("\n");
    if (zelCommsCloseContext(ctx) != ZEL_COMMS_CLOSED)
        fail("closing failed");
}

void mainCRTStartup(void) {
    static char uri[512];
    zelCommsContext *ctx = 0;
    DWORD length;

    /* Loads the DLL: a null target description fails with error 30. */
    if (zelCommsOpenContext(0, &ctx, 0, 0) != ZEL_COMMS_FAILED || ctx == 0)
        fail("a null target description did not fail");
    if (zelCommsGetLastError(ctx) != ZEL_COMMS_ERR_TARGET)
        fail("not error 30");
    zelCommsCloseContext(ctx);

    show_versions();
    length = GetEnvironmentVariableA("ZEL_CONSUMER_URI", uri, sizeof uri);
    /* The length is 0 when the variable is unset, and the size needed when the value does not fit.
       Both skip the exchange. */
    if (length > 0 && length < sizeof uri)
        exchange(uri);
    put("msvc consumer: OK\n");
    finish(0);
}
