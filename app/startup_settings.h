#pragma once
// The settings the program starts with, made once in main from the build's settings and the
// environment, and handed down from there.
#include <optional>
#include <string>
#include <string_view>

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
};

// From the value of VASHELO_SERVER (none when it is not set) and the built-in server list:
// the variable's list replaces the built-in one when it names any entry. A malformed entry
// in it is a problem, "vashelo: VASHELO_SERVER: <entry>: <why>", never a quiet fallback.
// Either list's https entries come first (lookup::HttpsFirst).
StartupSettingsResult MakeStartupSettings(std::optional<std::string_view> serverVariable,
                                          std::string_view builtInServers);

// The same from the process's environment and the build.
StartupSettingsResult ReadStartupSettings();

// Writes the lines of a run's failed servers to standard error.
void ReportToStandardError(const lookup::LookupOutcome& outcome);

}  // namespace vashelo
