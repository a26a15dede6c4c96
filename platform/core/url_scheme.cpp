#include "platform/core/url_scheme.h"

#include <algorithm>

namespace platform {
namespace {

constexpr std::string_view kSeparator = "://";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view SchemeName(UrlScheme scheme) {
    switch (scheme) {
        case UrlScheme::Http:
            return "http";
        case UrlScheme::Https:
            return "https";
    }
    return "http";
}

std::string SchemePrefix(UrlScheme scheme) {
    return std::string(SchemeName(scheme)) + std::string(kSeparator);
}

std::optional<UrlScheme> SchemeNamed(std::string_view name) {
    for (UrlScheme scheme : kUrlSchemes) {
        const std::string_view known = SchemeName(scheme);
        if (name.size() == known.size() && std::equal(name.begin(), name.end(), known.begin(),
                                                      [](char a, char b) { return Lower(a) == b; }))
            return scheme;
    }
    return std::nullopt;
}

std::optional<UrlScheme> SchemeOfUrl(std::string_view url) {
    const std::size_t separator = url.find(kSeparator);
    if (separator == std::string_view::npos || url.size() == separator + kSeparator.size())
        return std::nullopt;
    return SchemeNamed(url.substr(0, separator));
}

}  // namespace platform
