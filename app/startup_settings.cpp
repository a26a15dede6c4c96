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
    return result;
}

StartupSettingsResult ReadStartupSettings() {
    const char* servers = std::getenv("VASHELO_SERVER");
    return MakeStartupSettings(
        servers != nullptr ? std::optional<std::string_view>(servers) : std::nullopt,
        lookup::BuiltInServerList());
}

lookup::AddressSigning MakeAddressSigning(lookup::AddressSigning builtIn, const char* xdgStateHome,
                                          const char* home,
                                          std::function<void(const std::string&)> warn) {
    lookup::AddressSigning signing = std::move(builtIn);
    if (signing.keys.empty()) return signing;
    if (const std::optional<std::string> folder = lookup::StateFolder(xdgStateHome, home)) {
        signing.state = std::make_shared<lookup::FreshnessState>(*folder, signing.keys);
        for (const lookup::StateProblem& problem : signing.state->Load())
            if (warn) warn(lookup::LoadWarningLine(problem));
    }
    signing.warn = std::move(warn);
    return signing;
}

lookup::AddressSigning ReadAddressSigning() {
    return MakeAddressSigning(lookup::AddressSigning::BuiltIn(), std::getenv("XDG_STATE_HOME"),
                              std::getenv("HOME"), [](const std::string& line) {
                                  std::fprintf(stderr, "%s\n", line.c_str());
                                  std::fflush(stderr);
                              });
}

void ReportToStandardError(const lookup::LookupOutcome& outcome) {
    for (const std::string& line : lookup::FailureLines(outcome))
        std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace vashelo
