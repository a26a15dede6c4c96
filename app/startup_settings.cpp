#include "app/startup_settings.h"

#include <cstdio>
#include <cstdlib>

#include "lookup/reach_settings.h"

namespace vashelo {
namespace {

// A set variable or key with nothing in it counts as not set.
bool Given(const std::optional<std::string>& value) { return value && !value->empty(); }

// "vashelo: VASHELO_DOH: " for the environment, "vashelo: <file>: doh: " for a file.
std::string Prefix(const SettingSource& source, std::string_view variable, std::string_view key) {
    if (source.origin.empty()) return "vashelo: " + std::string(variable) + ": ";
    return "vashelo: " + lookup::Printable(source.origin) + ": " + std::string(key) + ": ";
}

std::optional<std::string> Variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The resolvers of the first source that names any, else the build's (checked when the
// project was configured, so never malformed there).
std::vector<platform::DohResolver> ChooseResolvers(const std::vector<SettingSource>& sources,
                                                   std::string_view builtIn,
                                                   std::vector<std::string>& warnings) {
    for (const SettingSource& source : sources) {
        if (!Given(source.values.doh)) continue;
        lookup::DohList list = lookup::ParseDohList(*source.values.doh);
        if (list.error) {
            warnings.push_back(Prefix(source, "VASHELO_DOH", kDohKey) + list.error->value + ": " +
                               list.error->why + "; the next setting is used");
            continue;
        }
        if (!list.resolvers.empty()) return std::move(list.resolvers);
    }
    return lookup::ParseDohList(builtIn).resolvers;
}

platform::ProxySetting ChooseProxy(const std::vector<SettingSource>& sources,
                                   std::string_view builtIn, std::vector<std::string>& warnings) {
    for (const SettingSource& source : sources) {
        if (!Given(source.values.proxy)) continue;
        lookup::ProxyParse parsed = lookup::ParseProxySetting(*source.values.proxy);
        if (parsed.error) {
            warnings.push_back(Prefix(source, "VASHELO_PROXY", kProxyKey) + parsed.error->value +
                               ": " + parsed.error->why + "; the next setting is used");
            continue;
        }
        return parsed.proxy;
    }
    return lookup::ParseProxySetting(builtIn).proxy;
}

SettingSource FileSource(const UserSettingsFile& file) {
    SettingSource source;
    source.origin = file.path.empty() ? std::string("vashelo.conf") : file.path;
    source.values = {file.values.servers, file.values.doh, file.values.proxy, file.values.txtName};
    return source;
}

}  // namespace

StartupSettingsResult MakeStartupSettings(const std::vector<SettingSource>& sources,
                                          const BuiltInSettings& builtIn) {
    StartupSettingsResult result;
    lookup::NetworkSettings& network = result.settings.network;
    for (const SettingSource& source : sources) {
        if (!Given(source.values.server)) continue;
        lookup::ServerList servers = lookup::ParseServerList(*source.values.server);
        if (servers.error) {
            const std::string line = Prefix(source, "VASHELO_SERVER", kServersKey) +
                                     lookup::Printable(servers.error->entry) + ": " +
                                     servers.error->why;
            // The environment names the servers for this run: a mistake there stops it.
            if (source.origin.empty()) {
                result.problem = line;
                network.servers.clear();
                return result;
            }
            result.warnings.push_back(line + "; the next setting is used");
            continue;
        }
        if (!servers.entries.empty()) {
            network.servers = std::move(servers.entries);
            break;
        }
    }
    if (network.servers.empty()) {
        // The configure step has refused a malformed built-in list.
        network.servers = lookup::ParseServerList(builtIn.servers).entries;
    }
    network.servers = lookup::HttpsFirst(std::move(network.servers));
    network.doh = ChooseResolvers(sources, builtIn.doh, result.warnings);
    network.proxy = ChooseProxy(sources, builtIn.proxy, result.warnings);
    network.txtName = std::string(builtIn.txtName);
    for (const SettingSource& source : sources)
        if (Given(source.values.txtName)) {
            network.txtName = *source.values.txtName;
            break;
        }
    return result;
}

StartupSettingsResult MakeStartupSettings(std::optional<std::string_view> serverVariable,
                                          std::string_view builtInServers) {
    SettingSource environment;
    if (serverVariable) environment.values.server = std::string(*serverVariable);
    return MakeStartupSettings({environment}, {builtInServers, "", "off", ""});
}

StartupSettingsResult MakeStartupSettings(const RawNetworkSettings& environment,
                                          const UserSettingsFile& file,
                                          std::string_view builtInServers,
                                          std::string_view builtInTxtName) {
    SettingSource fromEnvironment;
    fromEnvironment.values = {environment.servers, environment.doh, environment.proxy,
                              environment.txtName};
    StartupSettingsResult result = MakeStartupSettings({fromEnvironment, FileSource(file)},
                                                       {builtInServers, "", "off", builtInTxtName});
    result.warnings.insert(result.warnings.begin(), file.warnings.begin(), file.warnings.end());
    return result;
}

SettingSource EnvironmentSource() {
    SettingSource source;
    source.values.server = Variable("VASHELO_SERVER");
    source.values.doh = Variable("VASHELO_DOH");
    source.values.proxy = Variable("VASHELO_PROXY");
    source.values.txtName = Variable("VASHELO_TXT_NAME");
    return source;
}

StartupSettingsResult ReadStartupSettings(const UserSettingsFile& file) {
    StartupSettingsResult result =
        MakeStartupSettings({EnvironmentSource(), FileSource(file)},
                            {lookup::BuiltInServerList(), lookup::BuiltInDohList(),
                             lookup::BuiltInProxy(), lookup::BuiltInTxtName()});
    result.warnings.insert(result.warnings.begin(), file.warnings.begin(), file.warnings.end());
    return result;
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
    if (const std::optional<std::string> line = lookup::ChannelLine(outcome))
        std::fprintf(stderr, "%s\n", line->c_str());
    std::fflush(stderr);
}

}  // namespace vashelo
