#include "app/user_settings.h"

#include <QSettings>
#include <QString>
#include <QStringDecoder>
#include <QStringList>
#include <QVariant>
#include <cstdlib>
#include <string_view>

#include "lookup/server_entry.h"
#include "platform/core/files.h"

namespace vashelo {

namespace {

constexpr std::string_view kGroup = "network";

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

std::string_view Trimmed(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<std::string>* Slot(RawNetworkSettings& values, std::string_view key) {
    if (key == kServersKey) return &values.servers;
    if (key == kDohKey) return &values.doh;
    if (key == kTxtNameKey) return &values.txtName;
    if (key == kProxyKey) return &values.proxy;
    return nullptr;
}

bool IsUtf8Text(const std::string& bytes) {
    if (bytes.find('\0') != std::string::npos) return false;
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text =
        decoder(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    return !decoder.hasError();
}

// A quoted value as Qt's INI reading gives it: a list of quoted parts joins again at ",".
std::string QtValue(const QSettings& settings, std::string_view key) {
    const QVariant value =
        settings.value(QString::fromUtf8(kGroup.data(), kGroup.size()) + u'/' +
                       QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())));
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList().join(u',').toStdString();
    return value.toString().toStdString();
}

}  // namespace

std::optional<std::string> UserSettingsPath(const char* xdgConfigHome, const char* home) {
    if (IsAbsolute(xdgConfigHome)) return std::string(xdgConfigHome) + "/vashelo/vashelo.conf";
    if (IsAbsolute(home)) return std::string(home) + "/.config/vashelo/vashelo.conf";
    return std::nullopt;
}

UserSettingsFile ReadUserSettings(const std::string& path) {
    UserSettingsFile result;
    result.path = path;
    const std::string prefix = "vashelo: " + lookup::Printable(path) + ": ";
    const platform::WholeFile file = platform::ReadWholeFile(path, kMaxUserSettingsBytes);
    if (file.problem == platform::WholeFile::Problem::Missing) return result;
    if (file.problem != platform::WholeFile::Problem::None) {
        result.warnings.push_back(prefix + file.Why(kMaxUserSettingsBytes) +
                                  "; the file is not used");
        return result;
    }
    if (!IsUtf8Text(file.bytes)) {
        result.warnings.push_back(prefix + "not UTF-8 text; the file is not used");
        return result;
    }
    // Qt reads the file for its format and for quoted values; the lines are read here for the
    // raw text of the others.
    const QSettings settings(QString::fromStdString(path), QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        result.warnings.push_back(prefix + (settings.status() == QSettings::AccessError
                                                ? "cannot be read; the file is not used"
                                                : "not in the INI format; the file is not used"));
        return result;
    }
    std::string_view rest = file.bytes;
    std::string group;
    for (int number = 1; !rest.empty(); ++number) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = Trimmed(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            group = line.back() == ']' ? std::string(Trimmed(line.substr(1, line.size() - 2)))
                                       : std::string();
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            result.warnings.push_back(prefix + "line " + std::to_string(number) +
                                      ": not key=value, ignored");
            continue;
        }
        const std::string_view key = Trimmed(line.substr(0, equals));
        const std::string_view value = Trimmed(line.substr(equals + 1));
        std::optional<std::string>* slot = Slot(result.values, key);
        if (slot == nullptr || group != kGroup) {
            result.warnings.push_back(prefix + lookup::Printable(key) +
                                      (slot == nullptr ? ": unknown key, ignored"
                                                       : ": not in the [network] group, ignored"));
            continue;
        }
        // The last of a key written twice counts, as in Qt's reading.
        *slot =
            !value.empty() && value.front() == '"' ? QtValue(settings, key) : std::string(value);
    }
    return result;
}

UserSettingsFile ReadUserSettingsFromEnvironment() {
    const std::optional<std::string> path =
        UserSettingsPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    return path ? ReadUserSettings(*path) : UserSettingsFile{};
}

}  // namespace vashelo
