#pragma once
// A temporary folder in which Debian's minisign makes the keys and signatures of a test
// suite, removed with its owner.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/skip.h"

namespace testsupport {

class MinisignFolder {
public:
    // Ready() is false when minisign is missing or no folder could be made.
    explicit MinisignFolder(const std::string& prefix) {
        if (RunProgram({"minisign", "-v"}).status != 0) return;
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~MinisignFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    MinisignFolder(const MinisignFolder&) = delete;
    MinisignFolder& operator=(const MinisignFolder&) = delete;

    bool Ready() const { return !path_.empty(); }
    const std::filesystem::path& Path() const { return path_; }
    // minisign with these arguments, run in the folder: whether it succeeded.
    bool Run(std::vector<std::string> args) const {
        args.insert(args.begin(), "minisign");
        return RunProgram(args, path_).status == 0;
    }

private:
    std::filesystem::path path_;
};

// A fixture whose suite shares what minisign made once: SetUpTestSuite sets material_, and
// every test skips (or fails where everything is required) when it could not.
template <typename Material>
class MinisignSuite : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        delete material_;
        material_ = nullptr;
    }
    void SetUp() override {
        if (material_ == nullptr) {
            VASHELO_SKIP_FOR_LACK_OF("minisign (Debian's package), or it failed to sign");
        }
    }
    static const Material& M() { return *material_; }

    static inline Material* material_ = nullptr;
};

}  // namespace testsupport
