// zelcomms-proxy-helper URL: asks the system's proxy library (libproxy) which proxies to take
// for URL, and writes what it found to standard output, one "key value" line each:
//   proxy ENTRY     one line per entry, in order (http://host:port, socks5://..., direct://)
//   refused TEXT    the look-up was not made, and why
//   end             the answer is complete
// with libproxy's own notes (its configuration source, the PAC URL, the PAC's answer) on
// standard error. The library runs it in a process of its own, so that a PAC server that never
// answers or a PAC that never returns can be ended with the process; it is not meant to be run
// by hand.
#include <proxy.h>

#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool contains(const char *text, const char *word) {
    return text != nullptr && strcasestr(text, word) != nullptr;
}

// The GNOME session's automatic-configuration URL, when its settings ask for one ("" otherwise),
// read through GSettings as the proxy library's GNOME module reads it. GIO is looked up at run
// time: it is there wherever that module is.
std::string gnomeAutoconfigUrl() {
    if (!contains(std::getenv("XDG_CURRENT_DESKTOP"), "gnome") &&
        !contains(std::getenv("DESKTOP_SESSION"), "gnome") &&
        std::getenv("GNOME_DESKTOP_SESSION_ID") == nullptr)
        return "";
    void *gio = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (gio == nullptr)
        return "";
    using SourceDefault = void *(*)();
    using Lookup = void *(*)(void *, const char *, int);
    using Unref = void (*)(void *);
    using New = void *(*)(const char *);
    using GetString = char *(*)(void *, const char *);
    auto sourceDefault =
        reinterpret_cast<SourceDefault>(dlsym(gio, "g_settings_schema_source_get_default"));
    auto lookup = reinterpret_cast<Lookup>(dlsym(gio, "g_settings_schema_source_lookup"));
    auto schemaUnref = reinterpret_cast<Unref>(dlsym(gio, "g_settings_schema_unref"));
    auto settingsNew = reinterpret_cast<New>(dlsym(gio, "g_settings_new"));
    auto getString = reinterpret_cast<GetString>(dlsym(gio, "g_settings_get_string"));
    auto objectUnref = reinterpret_cast<Unref>(dlsym(gio, "g_object_unref"));
    auto gfree = reinterpret_cast<Unref>(dlsym(gio, "g_free"));
    if (!sourceDefault || !lookup || !schemaUnref || !settingsNew || !getString || !objectUnref ||
        !gfree)
        return "";
    void *source = sourceDefault();
    // g_settings_new aborts the process for a schema that is not installed.
    void *schema = source != nullptr ? lookup(source, "org.gnome.system.proxy", 1) : nullptr;
    if (schema == nullptr)
        return "";
    schemaUnref(schema);
    void *settings = settingsNew("org.gnome.system.proxy");
    if (settings == nullptr)
        return "";
    std::string url;
    char *mode = getString(settings, "mode");
    if (mode != nullptr && std::strcmp(mode, "auto") == 0) {
        char *text = getString(settings, "autoconfig-url");
        if (text != nullptr)
            url = text;
        gfree(text);
    }
    gfree(mode);
    objectUnref(settings);
    return url;
}

// One key of KDE's proxy settings, read with kreadconfig5 as the proxy library's KDE module
// reads it ("" when there is none).
std::string kdeSetting(const char *key) {
    const std::string command =
        std::string("kreadconfig5 --file kioslaverc --group 'Proxy Settings' --key '") + key +
        "' 2>/dev/null";
    FILE *in = popen(command.c_str(), "r");
    if (in == nullptr)
        return "";
    std::string value;
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, in) != nullptr)
        value += buffer;
    pclose(in);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.pop_back();
    return value;
}

// KDE's automatic-configuration URL, when its settings ask for one (ProxyType 2).
std::string kdeAutoconfigUrl() {
    if (std::getenv("KDE_FULL_SESSION") == nullptr || kdeSetting("ProxyType") != "2")
        return "";
    return kdeSetting("Proxy Config Script");
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zelcomms-proxy-helper URL\n");
        return 2;
    }
    // The proxy library's notes name the source of its answer.
    setenv("_PX_DEBUG", "1", 1);
    // It fetches an https:// PAC URL without TLS: such a URL is not handed to it.
    std::string pacUrl = kdeAutoconfigUrl();
    if (pacUrl.empty())
        pacUrl = gnomeAutoconfigUrl();
    if (strncasecmp(pacUrl.c_str(), "https://", 8) == 0) {
        std::printf("refused the PAC URL %s is not fetched: the system's proxy library would "
                    "fetch it without TLS\nend\n",
                    pacUrl.c_str());
        std::fflush(stdout);
        _exit(0);
    }
    pxProxyFactory *factory = px_proxy_factory_new();
    if (factory == nullptr) {
        std::printf("refused the system's proxy library could not start\nend\n");
        std::fflush(stdout);
        _exit(0);
    }
    char **proxies = px_proxy_factory_get_proxies(factory, argv[1]);
    std::fflush(stderr);
    for (int i = 0; proxies != nullptr && proxies[i] != nullptr; ++i)
        std::printf("proxy %s\n", proxies[i]);
    std::printf("end\n");
    std::fflush(stdout);
    // What the library and its modules hold goes with the process.
    _exit(0);
}
