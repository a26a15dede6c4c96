#pragma once
// What the program's downloads go by, made once at start (app/startup_settings.h) and handed
// down to the lookup and its HTTP client: nothing below the application reads the
// environment for it.
#include <string_view>
#include <vector>

#include "lookup/server_entry.h"
#include "platform/core/http_client.h"

namespace lookup {

struct NetworkSettings {
    // The servers a run tries, in order: the https entries first (HttpsFirst), plain HTTP
    // last.
    std::vector<ServerEntry> servers;
    platform::ProxySetting proxy{};
    // DNS-over-HTTPS resolvers for every name the program resolves (VASHELO_DOH).
    std::vector<platform::DohResolver> doh;
    // The DNS name whose TXT record carries the signed address file (VASHELO_TXT_NAME);
    // empty: none. Read in builds with keys only.
    std::string txtName;
};

// The build's settings as written (CMake cache variables of the same names); the configure
// step has checked the server list by the rules of ParseServerList.
std::string_view BuiltInServerList();
std::string_view BuiltInDohList();
std::string_view BuiltInTxtName();
std::string_view BuiltInProxy();

}  // namespace lookup
