#pragma once
// The URL schemes the program speaks, written in one place: the server list's entries, the
// URLs built from them and the protocols the HTTP client lets libcurl use all come from here.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class UrlScheme {
    Http,
    Https,
};

// Every scheme, in the order libcurl's protocol list names them.
inline constexpr UrlScheme kUrlSchemes[] = {UrlScheme::Http, UrlScheme::Https};

// The scheme's name as a URL and libcurl's protocol list write it: "http", "https".
std::string_view SchemeName(UrlScheme scheme);

// What a URL of the scheme starts with: "http://".
std::string SchemePrefix(UrlScheme scheme);

// The scheme named by `name` (any case), none when the program does not speak it.
std::optional<UrlScheme> SchemeNamed(std::string_view name);

// The scheme a URL starts with (its "name://", any case), none when it starts with none the
// program speaks or has nothing after it.
std::optional<UrlScheme> SchemeOfUrl(std::string_view url);

}  // namespace platform
