#include "app/startup_settings.h"

#include <cstdio>
#include <cstdlib>

namespace vashelo {

namespace {

// A set variable or key with nothing in it counts as not set.
const std::optional<std::string>& Given(const std::optional<std::string>& value) {
    static const std::optional<std::string> none;
    return value && !value->empty() ? value : none;
}

std::optional<ChosenText> Choose(const std::optional<std::string>& environment,
                                 const char* variable, const std::optional<std::string>& file,
                                 const std::string& filePath, const char* key) {
    if (Given(environment)) return ChosenText{*environment, variable};
    if (Given(file)) return ChosenText{*file, lookup::Printable(filePath) + ": " + key};
    return std::nullopt;
}

// Where the parsers of the DoH resolvers and the proxy fill network.doh and network.proxy
// from settings.doh and settings.proxy: a malformed value from the file is a warning and the
// build's setting holds, one from the environment a problem, as for the servers. Until they
// do, both keep the build's defaults (no resolvers, no proxy).
void ParseDohAndProxy(StartupSettingsResult& /*result*/) {}

}  // namespace

StartupSettingsResult MakeStartupSettings(std::optional<std::string_view> serverVariable,
                                          std::string_view builtInServers) {
    RawNetworkSettings environment;
    if (serverVariable) environment.servers = std::string(*serverVariable);
    return MakeStartupSettings(environment, UserSettingsFile{}, builtInServers,
                               lookup::BuiltInTxtName());
}

StartupSettingsResult MakeStartupSettings(const RawNetworkSettings& environment,
                                          const UserSettingsFile& file,
                                          std::string_view builtInServers,
                                          std::string_view builtInTxtName) {
    StartupSettingsResult result;
    result.warnings = file.warnings;
    if (Given(environment.servers)) {
        lookup::ServerList servers = lookup::ParseServerList(*environment.servers);
        if (servers.error) {
            result.problem = "vashelo: VASHELO_SERVER: " + lookup::Printable(servers.error->entry) +
                             ": " + servers.error->why;
            return result;
        }
        result.settings.network.servers = std::move(servers.entries);
    }
    if (result.settings.network.servers.empty() && Given(file.values.servers)) {
        lookup::ServerList servers = lookup::ParseServerList(*file.values.servers);
        if (servers.error)
            result.warnings.push_back("vashelo: " + lookup::Printable(file.path) + ": " +
                                      kServersKey + ": " + lookup::Printable(servers.error->entry) +
                                      ": " + servers.error->why +
                                      "; the built-in servers are used");
        else
            result.settings.network.servers = std::move(servers.entries);
    }
    if (result.settings.network.servers.empty()) {
        // The configure step has refused a malformed built-in list.
        result.settings.network.servers = lookup::ParseServerList(builtInServers).entries;
    }
    const std::optional<ChosenText> txtName = Choose(environment.txtName, "VASHELO_TXT_NAME",
                                                     file.values.txtName, file.path, kTxtNameKey);
    result.settings.network.txtName = txtName ? txtName->text : std::string(builtInTxtName);
    result.settings.doh =
        Choose(environment.doh, "VASHELO_DOH", file.values.doh, file.path, kDohKey);
    result.settings.proxy =
        Choose(environment.proxy, "VASHELO_PROXY", file.values.proxy, file.path, kProxyKey);
    ParseDohAndProxy(result);
    result.settings.network.servers =
        lookup::HttpsFirst(std::move(result.settings.network.servers));
    return result;
}

StartupSettingsResult ReadStartupSettings(const UserSettingsFile& file) {
    const auto variable = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    };
    RawNetworkSettings environment;
    environment.servers = variable("VASHELO_SERVER");
    environment.doh = variable("VASHELO_DOH");
    environment.txtName = variable("VASHELO_TXT_NAME");
    environment.proxy = variable("VASHELO_PROXY");
    return MakeStartupSettings(environment, file, lookup::BuiltInServerList(),
                               lookup::BuiltInTxtName());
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
