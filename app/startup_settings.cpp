#include "app/startup_settings.h"

#include <cstdio>
#include <cstdlib>

namespace vashelo {

StartupSettingsResult MakeStartupSettings(std::optional<std::string_view> serverVariable,
                                          std::string_view builtInServers) {
    StartupSettingsResult result;
    if (serverVariable) {
        lookup::ServerList servers = lookup::ParseServerList(*serverVariable);
        if (servers.error) {
            result.problem = "vashelo: VASHELO_SERVER: " + lookup::Printable(servers.error->entry) +
                             ": " + servers.error->why;
            return result;
        }
        result.settings.network.servers = std::move(servers.entries);
    }
    if (result.settings.network.servers.empty()) {
        // The configure step has refused a malformed built-in list.
        result.settings.network.servers = lookup::ParseServerList(builtInServers).entries;
    }
    result.settings.network.servers =
        lookup::HttpsFirst(std::move(result.settings.network.servers));
    return result;
}

StartupSettingsResult ReadStartupSettings() {
    const char* servers = std::getenv("VASHELO_SERVER");
    return MakeStartupSettings(
        servers != nullptr ? std::optional<std::string_view>(servers) : std::nullopt,
        lookup::BuiltInServerList());
}

void ReportToStandardError(const lookup::LookupOutcome& outcome) {
    for (const std::string& line : lookup::FailureLines(outcome))
        std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace vashelo
