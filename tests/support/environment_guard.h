#pragma once
// Sets an environment variable for one test and puts back what it was (unset included).
#include <stdlib.h>

#include <optional>
#include <string>

namespace testsupport {

class EnvironmentGuard {
public:
    // Only keeps the value, so that Set and Unset can change it later.
    explicit EnvironmentGuard(std::string name) : name_(std::move(name)) {
        if (const char* value = ::getenv(name_.c_str())) previous_ = value;
    }
    // Sets the variable at once; nullptr unsets it.
    EnvironmentGuard(std::string name, const char* value) : EnvironmentGuard(std::move(name)) {
        if (value != nullptr)
            Set(value);
        else
            Unset();
    }
    EnvironmentGuard(std::string name, const std::string& value)
        : EnvironmentGuard(std::move(name), value.c_str()) {}
    ~EnvironmentGuard() {
        if (previous_)
            Set(*previous_);
        else
            Unset();
    }
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

    void Set(const std::string& value) const { ::setenv(name_.c_str(), value.c_str(), 1); }
    void Unset() const { ::unsetenv(name_.c_str()); }
    // The value before the guard, nullopt when the variable was not set.
    const std::optional<std::string>& Previous() const { return previous_; }

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace testsupport
