#pragma once
// The user's settings file, read once at start: "$XDG_CONFIG_HOME/vashelo/vashelo.conf", else
// "$HOME/.config/vashelo/vashelo.conf", in Qt's INI format (QSettings::IniFormat). Its
// [network] group may set the four reach settings; the file reader only finds their raw
// text, app/startup_settings.cpp decides what it means and what wins.
#include <optional>
#include <string>
#include <vector>

namespace vashelo {

// The raw text of the reach settings from one source (the environment, the file), each none
// when that source does not set it.
struct RawNetworkSettings {
    std::optional<std::string> servers;  // as VASHELO_SERVER
    std::optional<std::string> doh;      // as VASHELO_DOH
    std::optional<std::string> txtName;  // as VASHELO_TXT_NAME
    std::optional<std::string> proxy;    // as VASHELO_PROXY
};

// What the file gave: its values, and one line for standard error per problem in it
// ("vashelo: <file>: <key>: <why>", without the line end). A problem costs only what it
// touches: an unknown key or a malformed line is skipped, a file that cannot be read
// sets nothing.
struct UserSettingsFile {
    std::string path;  // empty: there is no place for the file (no HOME)
    RawNetworkSettings values;
    std::vector<std::string> warnings;
};

// The file's keys in the [network] group.
inline constexpr const char* kServersKey = "servers";
inline constexpr const char* kDohKey = "doh";
inline constexpr const char* kTxtNameKey = "txt_name";
inline constexpr const char* kProxyKey = "proxy";

// The largest settings file read; a larger one is refused whole.
inline constexpr std::size_t kMaxUserSettingsBytes = 64 * 1024;

// Where the file is by the XDG rules: the variables' values as getenv gives them (null when
// unset); a relative XDG_CONFIG_HOME is ignored, as the rules say. None without either.
std::optional<std::string> UserSettingsPath(const char* xdgConfigHome, const char* home);

// Reads the file at path. A missing file is no problem and sets nothing.
//
// Values are taken as written to the line end, so that the lists keep their ";" and ","
// (Qt's own reading of an unquoted value ends it at ";" and splits it at ","); a value in
// double quotes is read as Qt reads it.
UserSettingsFile ReadUserSettings(const std::string& path);

// The same for the process's environment.
UserSettingsFile ReadUserSettingsFromEnvironment();

}  // namespace vashelo
