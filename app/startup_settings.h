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

#include "lookup/address_signing.h"
#include "app/user_settings.h"
#include "lookup/lookup_outcome.h"
#include "lookup/network_settings.h"

namespace vashelo {

// One setting's text as the source that won gives it, and that source as a line on standard
// error names it ("VASHELO_DOH", "<file>: doh"); none: the build's setting holds.
struct ChosenText {
    std::string text;
    std::string source;
};

struct StartupSettings {
    lookup::NetworkSettings network;
    // The DoH resolvers' and the proxy's text by the same precedence, for their parsers,
    // which fill network.doh and network.proxy from them (ParseDohAndProxy).
    std::optional<ChosenText> doh;
    std::optional<ChosenText> proxy;
};

// The settings, or the one line that says why they cannot be had (without its line end), and
// the lines of what was set wrong but cost only itself.
struct StartupSettingsResult {
    StartupSettings settings;
    std::optional<std::string> problem;
    std::vector<std::string> warnings;
};

// From the value of VASHELO_SERVER (none when it is not set) and the built-in server list:
// the variable's list replaces the built-in one when it names any entry. A malformed entry
// in it is a problem, "vashelo: VASHELO_SERVER: <entry>: <why>", never a quiet fallback.
// Either list's https entries come first (lookup::HttpsFirst).
StartupSettingsResult MakeStartupSettings(std::optional<std::string_view> serverVariable,
                                          std::string_view builtInServers);

// From the four variables (environment), the settings file and the build. A malformed
// VASHELO_SERVER is a problem, as above; a malformed value of the file is a warning,
// "vashelo: <file>: <key>: <why>", and the build's setting holds. The file's warnings come
// first.
StartupSettingsResult MakeStartupSettings(const RawNetworkSettings& environment,
                                          const UserSettingsFile& file,
                                          std::string_view builtInServers,
                                          std::string_view builtInTxtName);

// The same from the process's environment, the given file and the build.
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

// Writes the lines of a run's failed servers to standard error.
void ReportToStandardError(const lookup::LookupOutcome& outcome);

}  // namespace vashelo
