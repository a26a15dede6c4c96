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
    // The servers a run tries, in order.
    std::vector<ServerEntry> servers;
    platform::ProxySetting proxy{};
};

// The build's server list (VASHELO_SERVER_HOST), as written; the configure step has checked
// it by the rules of ParseServerList.
std::string_view BuiltInServerList();

}  // namespace lookup
