#pragma once
// The proxy the system names for a URL: the environment's proxy variables as libcurl reads
// them, then the desktop's setting through libproxy. libproxy is loaded on first use, on the
// thread that asks (the download's), never at start: it brings its own modules and may
// fetch a PAC file.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// What the environment's variables name for a URL of this scheme ("http", "https"), in
// libcurl's order: http_proxy (lower case only) or <scheme>_proxy / <SCHEME>_PROXY, then
// all_proxy / ALL_PROXY; none when none is set.
std::optional<std::string> EnvironmentProxy(std::string_view scheme);

// libproxy's answer turned into what CURLOPT_PROXY takes: "" for direct://, the first proxy
// libcurl can use otherwise ("socks://" is SOCKS version 5), "" when there is none.
std::string FirstUsableProxy(const char* const* proxies);

class SystemProxy {
public:
    SystemProxy();
    ~SystemProxy();
    SystemProxy(const SystemProxy&) = delete;
    SystemProxy& operator=(const SystemProxy&) = delete;

    // The proxy for the URL as CURLOPT_PROXY takes it, "" for none: the environment's when
    // it names one, else libproxy's (none when libproxy cannot be loaded). Blocks while
    // libproxy looks (it may read a PAC file): call it on the download's thread.
    std::string For(const std::string& url);

private:
    struct Library;
    std::unique_ptr<Library> library_;
};

}  // namespace platform
