#include "platform/core/system_proxy.h"

#include <dlfcn.h>
#include <proxy.h>

#include <cstdlib>

namespace platform {
namespace {

// The soname of libproxy 0.4 (Debian's libproxy1v5).
constexpr char kSoname[] = "libproxy.so.1";

const char* Variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr && *value != '\0' ? value : nullptr;
}

std::string Upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

std::string_view SchemeOf(std::string_view url) {
    const std::size_t separator = url.find("://");
    return separator == std::string_view::npos ? std::string_view() : url.substr(0, separator);
}

}  // namespace

std::optional<std::string> EnvironmentProxy(std::string_view scheme) {
    const std::string lower = std::string(scheme) + "_proxy";
    if (const char* value = Variable(lower)) return value;
    // libcurl does not read HTTP_PROXY: a CGI program gets it from a request's Proxy header.
    if (scheme != "http") {
        if (const char* value = Variable(Upper(lower))) return value;
    }
    if (const char* value = Variable("all_proxy")) return value;
    if (const char* value = Variable("ALL_PROXY")) return value;
    return std::nullopt;
}

std::string FirstUsableProxy(const char* const* proxies) {
    if (proxies == nullptr) return "";
    for (; *proxies != nullptr; ++proxies) {
        const std::string_view proxy = *proxies;
        const std::string_view scheme = SchemeOf(proxy);
        if (scheme == "direct") return "";
        if (scheme == "socks") return "socks5" + std::string(proxy.substr(scheme.size()));
        if (scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a" ||
            scheme == "socks5" || scheme == "socks5h")
            return std::string(proxy);
    }
    return "";
}

// libproxy's factory, made on first use and kept: it caches the desktop's setting.
struct SystemProxy::Library {
    decltype(&px_proxy_factory_new) factoryNew = nullptr;
    decltype(&px_proxy_factory_get_proxies) getProxies = nullptr;
    decltype(&px_proxy_factory_free_proxies) freeProxies = nullptr;
    decltype(&px_proxy_factory_free) factoryFree = nullptr;
    pxProxyFactory* factory = nullptr;
    bool tried = false;

    ~Library() {
        if (factory != nullptr) factoryFree(factory);
    }

    template <typename Function>
    static bool Find(void* library, const char* name, Function& function) {
        function = reinterpret_cast<Function>(::dlsym(library, name));
        return function != nullptr;
    }

    // Never unloaded: its modules may keep threads.
    bool Load() {
        if (tried) return factory != nullptr;
        tried = true;
        void* library = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return false;
        if (!Find(library, "px_proxy_factory_new", factoryNew) ||
            !Find(library, "px_proxy_factory_get_proxies", getProxies) ||
            !Find(library, "px_proxy_factory_free_proxies", freeProxies) ||
            !Find(library, "px_proxy_factory_free", factoryFree))
            return false;
        factory = factoryNew();
        return factory != nullptr;
    }
};

SystemProxy::SystemProxy() : library_(std::make_unique<Library>()) {}

SystemProxy::~SystemProxy() = default;

std::string SystemProxy::For(const std::string& url) {
    if (std::optional<std::string> proxy = EnvironmentProxy(SchemeOf(url))) return *proxy;
    if (!library_->Load()) return "";
    char** proxies = library_->getProxies(library_->factory, url.c_str());
    std::string chosen = FirstUsableProxy(proxies);
    if (proxies != nullptr) library_->freeProxies(proxies);
    return chosen;
}

}  // namespace platform
