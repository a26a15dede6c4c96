// vashelo-publish: for the site's administrator, who writes the address file the program
// downloads. `make` writes it from UTF-8 text, `check` says what the window will show and
// open for it, `preview` draws that window, `txt` writes its DNS TXT record and
// `check --live` asks every channel what it serves.
#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "publish/channels.h"
#include "publish/commands.h"

namespace {

constexpr char kUsage[] =
    "usage: vashelo-publish make [--out FILE] [TEXT_FILE]\n"
    "       vashelo-publish check [--json] FILE\n"
    "       vashelo-publish check --live\n"
    "       vashelo-publish txt FILE\n"
    "       vashelo-publish preview [--banner JPEG] --out PNG FILE\n"
    "       vashelo-publish --help | --version\n"
    "See vashelo-publish(1).\n";

int Usage(const std::string& why) {
    if (!why.empty()) std::cerr << "vashelo-publish: " << why << "\n";
    std::cerr << kUsage;
    return publish::kUnreadable;
}

// The options of one command: "--name VALUE" for those in `valued`, "--name" for the others,
// then the operands. Empty when the command line is wrong, with the reason.
struct Arguments {
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> operands;
    std::string error;

    std::optional<std::string> Option(const std::string& name) const {
        std::optional<std::string> value;
        for (const auto& [option, given] : options)
            if (option == name) value = given;
        return value;
    }
};

Arguments Parse(int argc, char** argv, const std::vector<std::string>& valued,
                const std::vector<std::string>& flags) {
    Arguments out;
    bool operandsOnly = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (operandsOnly || arg == "-" || arg.rfind("--", 0) != 0) {
            out.operands.push_back(arg);
        } else if (arg == "--") {
            operandsOnly = true;
        } else if (std::find(valued.begin(), valued.end(), arg) != valued.end()) {
            if (i + 1 >= argc) {
                out.error = arg + " needs a value";
                return out;
            }
            out.options.emplace_back(arg, argv[++i]);
        } else if (std::find(flags.begin(), flags.end(), arg) != flags.end()) {
            out.options.emplace_back(arg, "");
        } else {
            out.error = "unknown option " + arg;
            return out;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h") {
        std::cout << kUsage;
        return 0;
    }
    if (command == "--version") {
        std::cout << "vashelo-publish " VASHELO_VERSION "\n";
        return 0;
    }
    // An option in place of a command is one line and status 2, as other programs answer.
    if (command.size() > 1 && command.front() == '-') {
        std::cerr << "vashelo-publish: unknown option " << command
                  << " (see vashelo-publish --help)\n";
        return publish::kUnreadable;
    }
    if (command == "make") {
        const Arguments args = Parse(argc, argv, {"--out"}, {});
        if (!args.error.empty()) return Usage(args.error);
        if (args.operands.size() > 1) return Usage("make reads one text file");
        return publish::Make(args.operands.empty() ? "-" : args.operands[0],
                             args.Option("--out").value_or("1.fgp"));
    }
    if (command == "check") {
        const Arguments args = Parse(argc, argv, {}, {"--json", "--live"});
        if (!args.error.empty()) return Usage(args.error);
        if (args.Option("--live")) {
            if (!args.operands.empty() || args.Option("--json"))
                return Usage("check --live reads no file and has no --json");
            return publish::LiveCheck();
        }
        if (args.operands.size() != 1) return Usage("check reads one address file");
        return publish::Check(args.operands[0], args.Option("--json").has_value());
    }
    if (command == "txt") {
        const Arguments args = Parse(argc, argv, {}, {});
        if (!args.error.empty()) return Usage(args.error);
        if (args.operands.size() != 1) return Usage("txt reads one address file");
        return publish::Txt(args.operands[0]);
    }
    if (command == "preview") {
        const Arguments args = Parse(argc, argv, {"--banner", "--out"}, {});
        if (!args.error.empty()) return Usage(args.error);
        if (args.operands.size() != 1) return Usage("preview reads one address file");
        const std::optional<std::string> out = args.Option("--out");
        if (!out) return Usage("preview needs --out PNG");
        return publish::Preview(args.operands[0], args.Option("--banner"), *out);
    }
    return Usage(command.empty() ? "" : "unknown command " + command);
}
