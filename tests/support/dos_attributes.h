#pragma once
// Reads back the DOS attribute bits the program marks its cache files with (the extended
// attribute Wine and Samba keep them in); -1 when the file has none.
#include <sys/xattr.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace testsupport {

inline int DosAttributes(const std::string& path) {
    char value[256];
    const ssize_t n = ::lgetxattr(path.c_str(), "user.DOSATTRIB", value, sizeof value);
    if (n < 0) return -1;
    // Samba puts the same hex string, NUL-terminated, before its binary record.
    std::size_t length = 0;
    while (length < static_cast<std::size_t>(n) && value[length] != '\0') ++length;
    if (length < 3 || value[0] != '0' || (value[1] != 'x' && value[1] != 'X')) return -1;
    unsigned long bits = 0;
    for (std::size_t i = 2; i < length; ++i) {
        const char c = value[i];
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return -1;
        }
        bits = (bits << 4) | digit;
        if (bits > 0x7FFFFFFF) return -1;
    }
    return static_cast<int>(bits);
}

// True when the file system of `file` (which exists) keeps user extended attributes.
inline bool UserAttributesWork(const std::string& file) {
    const bool ok = ::setxattr(file.c_str(), "user.vashelo.probe", "1", 1, 0) == 0;
    if (!ok && errno == ENOTSUP) return false;
    ::removexattr(file.c_str(), "user.vashelo.probe");
    return true;
}

}  // namespace testsupport
