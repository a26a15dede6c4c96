#pragma once
// The settings the program starts with, made once in main from the build's settings and the
// environment, and handed down from there.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
};

// From the value of VASHELO_SERVER (none when it is not set) and the built-in server list:
// the variable's list replaces the built-in one when it names any entry. A malformed entry
// in it is a problem, "vashelo: VASHELO_SERVER: <entry>: <why>", never a quiet fallback.
StartupSettingsResult MakeStartupSettings(std::optional<std::string_view> serverVariable,
                                          std::string_view builtInServers);

// The same from the process's environment and the build.
StartupSettingsResult ReadStartupSettings();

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
