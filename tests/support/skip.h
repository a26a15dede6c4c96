#pragma once
// A test that cannot run because this machine lacks something skips on a developer's machine
// but fails where everything is required (tests/run.sh sets VASHELO_REQUIRE_ALL, as CI does).
#include <gtest/gtest.h>

#include <cstdlib>

namespace testsupport {

inline bool EverythingRequired() {
    const char* required = std::getenv("VASHELO_REQUIRE_ALL");
    return (required != nullptr && *required != '\0' && *required != '0') ||
           std::getenv("CI") != nullptr;
}

}  // namespace testsupport

// One statement, so that an "if" around it keeps its own "else".
#define VASHELO_SKIP_FOR_LACK_OF(what)                \
    do {                                              \
        if (::testsupport::EverythingRequired())      \
            FAIL() << "missing here: " << what;       \
        else                                          \
            GTEST_SKIP() << "missing here: " << what; \
    } while (false)
