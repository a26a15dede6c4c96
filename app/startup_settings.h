#pragma once
// The settings the program starts with, made once in main from the build's settings and the
// environment, and handed down from there.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/lookup_outcome.h"
#include "lookup/network_settings.h"

namespace vashelo {

struct StartupSettings {
    lookup::NetworkSettings network;
};

// The settings, or the one line that says why they cannot be had (without its line end).
struct StartupSettingsResult {
    StartupSettings settings;
    std::optional<std::string> problem;
    // Lines for standard error about values left aside; the program goes on without them.
    std::vector<std::string> warnings;
};

// What one source of settings says, each value none when the source does not set it.
struct SettingValues {
    std::optional<std::string> server;  // VASHELO_SERVER
    std::optional<std::string> doh;     // VASHELO_DOH
    std::optional<std::string> proxy;   // VASHELO_PROXY
};

// A source above the build's settings: the environment, and any other (a settings file)
// below it.
struct SettingSource {
    // How its lines name it: empty for the environment ("vashelo: VASHELO_DOH: ..."), a
    // file's name for a file ("vashelo: <name>: VASHELO_DOH: ...").
    std::string origin;
    SettingValues values;
};

// The build's settings as written (lookup::BuiltIn*).
struct BuiltInSettings {
    std::string_view servers;
    std::string_view doh;
    std::string_view proxy;
};

// From the sources, highest first, and the build's settings under them all.
// Servers: the first source whose list names any entry replaces the built-in list; a
// malformed entry is a problem, "vashelo: VASHELO_SERVER: <entry>: <why>", never a quiet
// fallback. Resolvers and proxy: the first source that sets a value; a malformed one is a
// warning, "vashelo: VASHELO_PROXY: <value>: <why>; the next setting is used", and the
// sources below it decide (the build's setting in the end). A proxy's password is never in a
// line.
StartupSettingsResult MakeStartupSettings(const std::vector<SettingSource>& sources,
                                          const BuiltInSettings& builtIn);

// The environment's values (VASHELO_SERVER, VASHELO_DOH, VASHELO_PROXY).
SettingSource EnvironmentSource();

// The same from the process's environment and the build.
StartupSettingsResult ReadStartupSettings();

// Writes the lines of a run's failed servers to standard error.
void ReportToStandardError(const lookup::LookupOutcome& outcome);

}  // namespace vashelo
