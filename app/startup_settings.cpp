#include "app/startup_settings.h"

#include <cstdio>
#include <cstdlib>

#include "lookup/reach_settings.h"

namespace vashelo {
namespace {

std::string Prefix(const SettingSource& source, std::string_view name) {
    std::string prefix = "vashelo: ";
    if (!source.origin.empty()) prefix += lookup::Printable(source.origin) + ": ";
    return prefix + std::string(name) + ": ";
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
        if (!source.values.doh) continue;
        lookup::DohList list = lookup::ParseDohList(*source.values.doh);
        if (list.error) {
            warnings.push_back(Prefix(source, "VASHELO_DOH") + list.error->value + ": " +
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
        // Empty, as an empty server list, sets nothing.
        if (!source.values.proxy || source.values.proxy->empty()) continue;
        lookup::ProxyParse parsed = lookup::ParseProxySetting(*source.values.proxy);
        if (parsed.error) {
            warnings.push_back(Prefix(source, "VASHELO_PROXY") + parsed.error->value + ": " +
                               parsed.error->why + "; the next setting is used");
            continue;
        }
        return parsed.proxy;
    }
    return lookup::ParseProxySetting(builtIn).proxy;
}

}  // namespace

StartupSettingsResult MakeStartupSettings(const std::vector<SettingSource>& sources,
                                          const BuiltInSettings& builtIn) {
    StartupSettingsResult result;
    lookup::NetworkSettings& network = result.settings.network;
    for (const SettingSource& source : sources) {
        if (!source.values.server) continue;
        lookup::ServerList servers = lookup::ParseServerList(*source.values.server);
        if (servers.error) {
            result.problem = Prefix(source, "VASHELO_SERVER") +
                             lookup::Printable(servers.error->entry) + ": " + servers.error->why;
            network.servers.clear();
            return result;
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
    network.doh = ChooseResolvers(sources, builtIn.doh, result.warnings);
    network.proxy = ChooseProxy(sources, builtIn.proxy, result.warnings);
    return result;
}

SettingSource EnvironmentSource() {
    SettingSource source;
    source.values.server = Variable("VASHELO_SERVER");
    source.values.doh = Variable("VASHELO_DOH");
    source.values.proxy = Variable("VASHELO_PROXY");
    return source;
}

StartupSettingsResult ReadStartupSettings() {
    return MakeStartupSettings(
        {EnvironmentSource()},
        {lookup::BuiltInServerList(), lookup::BuiltInDohList(), lookup::BuiltInProxy()});
}

void ReportToStandardError(const lookup::LookupOutcome& outcome) {
    for (const std::string& line : lookup::FailureLines(outcome))
        std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace vashelo
