#pragma once
// The settings the program starts with, made once in main from the build's settings, the
// user's settings file and the environment, and handed down from there. For each setting the
// environment wins over the file, the file over the build; a variable set to nothing counts
// as not set.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/user_settings.h"
#include "lookup/address_signing.h"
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
    std::optional<std::string> server;   // VASHELO_SERVER, the file's servers
    std::optional<std::string> doh;      // VASHELO_DOH, doh
    std::optional<std::string> proxy;    // VASHELO_PROXY, proxy
    std::optional<std::string> txtName;  // VASHELO_TXT_NAME, txt_name
};

// A source above the build's settings: the environment, and the settings file below it.
struct SettingSource {
    // How its lines name it: empty for the environment, whose lines name the variable
    // ("vashelo: VASHELO_DOH: ..."); a file's name for a file, whose lines name the file and
    // its key ("vashelo: <file>: doh: ...").
    std::string origin;
    SettingValues values;
};

// The build's settings as written (lookup::BuiltIn*).
struct BuiltInSettings {
    std::string_view servers;
    std::string_view doh;
    std::string_view proxy;
    std::string_view txtName;
};

// From the sources, highest first, and the build's settings under them all.
// Servers: the first source whose list names any entry replaces the built-in list. A
// malformed entry in the environment is a problem, "vashelo: VASHELO_SERVER: <entry>: <why>",
// never a quiet fallback; one in a file is a warning, and the sources below it decide.
// Resolvers, proxy and TXT name: the first source that sets a value; a malformed one is a
// warning, "vashelo: VASHELO_PROXY: <value>: <why>; the next setting is used", and the
// sources below it decide (the build's setting in the end). A proxy's password is never in a
// line. Either list's https entries come first (lookup::HttpsFirst).
StartupSettingsResult MakeStartupSettings(const std::vector<SettingSource>& sources,
                                          const BuiltInSettings& builtIn);

// The same from the value of VASHELO_SERVER alone (none when it is not set) and the built-in
// server list, with no resolvers and no proxy.
StartupSettingsResult MakeStartupSettings(std::optional<std::string_view> serverVariable,
                                          std::string_view builtInServers);

// The same from the four variables and the settings file, over the built-in server list and
// TXT name (no built-in resolvers, no proxy). The file's own warnings come first.
StartupSettingsResult MakeStartupSettings(const RawNetworkSettings& environment,
                                          const UserSettingsFile& file,
                                          std::string_view builtInServers,
                                          std::string_view builtInTxtName);

// The environment's values (VASHELO_SERVER, VASHELO_DOH, VASHELO_PROXY, VASHELO_TXT_NAME).
SettingSource EnvironmentSource();

// From the process's environment, the given settings file and the build.
StartupSettingsResult ReadStartupSettings(const UserSettingsFile& file);

// The build's keys, and in a build with keys the freshness state of the folder the two
// variables name (StateFolder), loaded; each line that says what the load could not use goes
// to `warn`, as later write problems do. A missing state is no problem and a build without
// keys reads and makes nothing.
lookup::AddressSigning MakeAddressSigning(lookup::AddressSigning builtIn, const char* xdgStateHome,
                                          const char* home,
                                          std::function<void(const std::string&)> warn);

// The same from the process's environment, warning on standard error.
lookup::AddressSigning ReadAddressSigning();

// Writes the lines of a run's failed servers to standard error, and the way a file came when
// it came by a way past a filter.
void ReportToStandardError(const lookup::LookupOutcome& outcome);

}  // namespace vashelo
