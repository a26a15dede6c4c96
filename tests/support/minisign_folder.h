#pragma once
// A temporary folder in which Debian's minisign makes the keys and signatures of a test
// suite, removed with its owner.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lookup/minisign.h"
#include "tests/support/run_program.h"
#include "tests/support/skip.h"
#include "tests/support/temp_folder.h"

namespace testsupport {

class MinisignFolder {
public:
    // Ready() is false when minisign is missing or no folder could be made.
    explicit MinisignFolder(const std::string& prefix) {
        if (RunProgram({"minisign", "-v"}).status != 0) return;
        folder_.emplace(prefix);
        path_ = folder_->Path();
    }

    bool Ready() const { return !path_.empty(); }
    const std::filesystem::path& Path() const { return path_; }
    // minisign with these arguments, run in the folder: whether it succeeded.
    bool Run(std::vector<std::string> args) const {
        args.insert(args.begin(), "minisign");
        return RunProgram(args, path_).status == 0;
    }

    // A new key pair, <name>.pub and <name>.key in the folder, and its public key as the
    // program reads it; none when minisign failed.
    std::optional<lookup::minisign::PublicKey> MakeKey(const std::string& name) const {
        if (!Run({"-G", "-W", "-p", name + ".pub", "-s", name + ".key"})) return std::nullopt;
        const std::string text = ReadFile(path_ / (name + ".pub"));
        const std::size_t start = text.find('\n') + 1;
        return lookup::minisign::ParsePublicKey(text.substr(start, text.find('\n', start) - start));
    }

private:
    std::optional<TempFolder> folder_;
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
