// The user's settings file as the program reads it at start (app/user_settings.cpp), and how
// its values meet the environment and the build (app/startup_settings.cpp).
#include "app/user_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/startup_settings.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using vashelo::RawNetworkSettings;
using vashelo::UserSettingsFile;

using Value = std::optional<std::string>;

// Follows the user's settings from file to start. The fixture's tests write real files into a
// temporary folder, hand them to ReadUserSettings and compare the raw values and the exact
// warnings. The precedence tests need no disk: they fill a UserSettingsFile by hand and give it to
// MakeStartupSettings together with the environment's values and the build's defaults. Throughout,
// a bad file costs warnings and its own values, while a bad environment value ends the start.
class UserSettingsTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test writes to a path built on
    // an empty folder name.
    void SetUp() override { ASSERT_FALSE(folder_.Path().empty()) << "no temporary folder"; }
    // Each call overwrites the same vashelo.conf, so a file has to be read before the next one is
    // written. Binary mode keeps "\r\n" and zero bytes as given, and the unnamed stream is flushed
    // and closed at the end of its statement, before the path is returned.
    std::string Write(const std::string& bytes) const {
        const std::string path = folder_ / "vashelo.conf";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return path;
    }
    testsupport::TempFolder folder_{"vashelo-conf"};
};

TEST(UserSettingsPathTest, FollowsTheXdgRules) {
    EXPECT_EQ(vashelo::UserSettingsPath("/x/conf", "/home/u"), "/x/conf/vashelo/vashelo.conf");
    // A null pointer stands for a variable that is not set.
    EXPECT_EQ(vashelo::UserSettingsPath(nullptr, "/home/u"),
              "/home/u/.config/vashelo/vashelo.conf");
    // A relative XDG_CONFIG_HOME does not count, an empty one neither.
    EXPECT_EQ(vashelo::UserSettingsPath("conf", "/home/u"), "/home/u/.config/vashelo/vashelo.conf");
    EXPECT_EQ(vashelo::UserSettingsPath("", "/home/u"), "/home/u/.config/vashelo/vashelo.conf");
    // A relative home counts as little as a relative XDG_CONFIG_HOME. With no absolute base there
    // is no path at all, rather than one that depends on the working directory.
    EXPECT_EQ(vashelo::UserSettingsPath(nullptr, "home"), std::nullopt);
    EXPECT_EQ(vashelo::UserSettingsPath(nullptr, nullptr), std::nullopt);
}

TEST_F(UserSettingsTest, ReadsEachKeyRawAndWarnsOfWhatItCannotUse) {
    struct Case {
        const char* name;
        std::string content;
        // nullopt means that the file did not set the key, which leaves it to the build's default
        // later on.
        Value servers, doh, txtName, proxy;
        // Each warning by what follows "vashelo: <file>: ".
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"every key, lists kept whole",
         "[network]\n"
         "servers=a.example;https://b.example:8443#pin=sha256//A+/=,sha256//B&host=x\n"
         "doh=https://d.example/dns-query#pin=sha256//C,sha256//D;https://e.example/q\n"
         "txt_name = _address.kelmora.example  \r\n"
         "proxy=socks5h://127.0.0.1:9050\n",
         "a.example;https://b.example:8443#pin=sha256//A+/=,sha256//B&host=x",
         "https://d.example/dns-query#pin=sha256//C,sha256//D;https://e.example/q",
         "_address.kelmora.example",
         "socks5h://127.0.0.1:9050",
         {}},
        {"a quoted value is read as Qt reads it",
         "[network]\nservers=\"one.example;two.example\"\ndoh=\"https://d#pin=a\",\"b\"\n",
         "one.example;two.example",
         "https://d#pin=a,b",
         std::nullopt,
         std::nullopt,
         {}},
        {"comments, blank lines and the last of a key written twice",
         "; a comment\n# another\n\n[network]\nproxy=off\nproxy=system\n",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "system",
         {}},
        {"an unknown key and a line that is no setting cost only themselves",
         "[network]\ncolour=red\nservers=one.example\nnot a setting\n",
         "one.example",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"colour: unknown key, ignored", "line 4: not key=value, ignored"}},
        {"a key outside its group",
         "servers=top.example\n[other]\nproxy=system\n[network]\ndoh=https://d/q\n",
         std::nullopt,
         "https://d/q",
         std::nullopt,
         std::nullopt,
         {"servers: not in the [network] group, ignored",
          "proxy: not in the [network] group, ignored"}},
        {"an empty file", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
        {"a key's control bytes are written out",
         "[network]\nco\x1blour=1\n",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"co\\x1Blour: unknown key, ignored"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write(c.content);
        const UserSettingsFile file = vashelo::ReadUserSettings(path);
        EXPECT_EQ(file.path, path);
        EXPECT_EQ(file.values.servers, c.servers);
        EXPECT_EQ(file.values.doh, c.doh);
        EXPECT_EQ(file.values.txtName, c.txtName);
        EXPECT_EQ(file.values.proxy, c.proxy);
        // The whole list is compared, so the warnings must also come in the order of the lines,
        // with none besides.
        std::vector<std::string> expected;
        for (const std::string& why : c.warnings)
            expected.push_back("vashelo: " + path + ": " + why);
        EXPECT_EQ(file.warnings, expected);
    }
}

TEST_F(UserSettingsTest, AFileThatCannotBeUsedIsOneLineAndSetsNothing) {
    const std::string loop = folder_ / "loop";
    // A link that points at itself: following it never ends, and the system gives up with the
    // error that the first row expects.
    ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
    const std::string folder = folder_ / "folder";
    fs::create_directory(folder);
    const std::string fifo = folder_ / "fifo";
    // Nobody writes to this pipe. A plain blocking open for reading would wait for a writer, so a
    // reader that opened it that way would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string why;
    };
    // The length is spelled out because the text holds a zero byte: 10 for the header line, 9 for
    // "servers=a", then 0x00, 0xFF and 0xFE make 22. Without it the string would stop at 19 bytes
    // and be a valid file.
    const std::string garbage = Write(std::string("[network]\nservers=a\0\xff\xfe", 22));
    std::vector<Case> cases = {
        {loop, "cannot be read: Too many levels of symbolic links; the file is not used"},
        {folder, "not a regular file; the file is not used"},
        {fifo, "not a regular file; the file is not used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const UserSettingsFile file = vashelo::ReadUserSettings(c.path);
        // Exactly one warning, with the path in it and the reason after it.
        EXPECT_EQ(file.warnings, std::vector<std::string>{"vashelo: " + c.path + ": " + c.why});
        EXPECT_EQ(file.values.servers, std::nullopt);
    }
    {
        const UserSettingsFile file = vashelo::ReadUserSettings(garbage);
        EXPECT_EQ(file.warnings,
                  std::vector<std::string>{"vashelo: " + garbage +
                                           ": not UTF-8 text; the file is not used"});
        // The readable part before the bad bytes is not used either: a file is taken whole or not
        // at all.
        EXPECT_EQ(file.values.servers, std::nullopt);
    }
    {
        // This overwrites the garbage file, which has been read by now. The filler is one long
        // comment line, so the size alone is at fault: 28 bytes of good settings, the limit's
        // worth of ';' and a line feed come to 29 bytes over.
        const std::string large = Write("[network]\nservers=a.example\n" +
                                        std::string(vashelo::kMaxUserSettingsBytes, ';') + "\n");
        const UserSettingsFile file = vashelo::ReadUserSettings(large);
        EXPECT_EQ(file.warnings,
                  std::vector<std::string>{"vashelo: " + large +
                                           ": larger than 64 KiB; the file is not used"});
        EXPECT_EQ(file.values.servers, std::nullopt);
    }
    // A missing file is a first start, not a problem.
    const UserSettingsFile missing = vashelo::ReadUserSettings(folder_ / "none/vashelo.conf");
    // Here the folder is missing as well as the file, and still nothing is reported.
    EXPECT_TRUE(missing.warnings.empty());
    EXPECT_EQ(missing.values.servers, std::nullopt);
}

TEST_F(UserSettingsTest, AFileOnlyItsOwnerMayNotReadIsOneLine) {
    // Permission bits do not stop root, so the read would succeed and the expected warning would
    // not come.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 000";
    const std::string path = Write("[network]\nproxy=system\n");
    // Taken away only after Write has finished, as the mode would stop the owner's own writing
    // too.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    const UserSettingsFile file = vashelo::ReadUserSettings(path);
    EXPECT_EQ(file.warnings, std::vector<std::string>{
                                 "vashelo: " + path +
                                 ": cannot be read: Permission denied; the file is not used"});
    EXPECT_EQ(file.values.proxy, std::nullopt);
}

// The servers as the user spelled them, in the order of the settings, so a comparison also checks
// that the order of the list survives.
std::vector<std::string> Written(const vashelo::StartupSettingsResult& result) {
    std::vector<std::string> written;
    for (const lookup::ServerEntry& entry : result.settings.network.servers)
        written.push_back(entry.written);
    return written;
}

TEST(StartupPrecedenceTest, TheEnvironmentWinsOverTheFileAndTheFileOverTheBuild) {
    struct Case {
        const char* name;
        // Both sides have the same shape, filled in the order servers, doh, txtName, proxy.
        RawNetworkSettings environment, file;
        std::vector<std::string> servers;
        std::string txtName;
        Value doh, proxy;  // the first resolver's URL; the proxy as written, none: off
    };
    // Precedence is settled for each key by itself: the last row takes the resolver from the
    // environment, the server and the proxy from the file, and the TXT name from the build. A
    // variable that is set but empty counts as not set. The pins in the second row are split off
    // the resolver, so only its bare URL is expected.
    const Case cases[] = {
        {"neither", {}, {}, {"built.example"}, "built.txt.example", std::nullopt, std::nullopt},
        {"the file alone",
         {},
         {"file.example;mirror.example:81",
          "https://f/q#pin=sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=,sha256//"
          "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
          "file.txt", "system"},
         {"file.example", "mirror.example:81"},
         "file.txt",
         "https://f/q",
         "system"},
        {"the environment over the file",
         {"env.example", "https://e/q", "env.txt", "off"},
         {"file.example", "https://f/q", "file.txt", "system"},
         {"env.example"},
         "env.txt",
         "https://e/q",
         "off"},
        {"a variable set to nothing leaves the file's value",
         {"", "", "", ""},
         {"file.example", "https://f/q", "file.txt", "system"},
         {"file.example"},
         "file.txt",
         "https://f/q",
         "system"},
        {"one key from each",
         {std::nullopt, "https://e/q", std::nullopt, std::nullopt},
         {"file.example", std::nullopt, std::nullopt, "socks5h://127.0.0.1:1"},
         {"file.example"},
         "built.txt.example",
         "https://e/q",
         "socks5h://127.0.0.1:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserSettingsFile file;
        // The path only names the file in messages; nothing is read from it here.
        file.path = "/c/vashelo.conf";
        file.values = c.file;
        const vashelo::StartupSettingsResult result =
            vashelo::MakeStartupSettings(c.environment, file, "built.example", "built.txt.example");
        EXPECT_FALSE(result.problem);
        EXPECT_TRUE(result.warnings.empty());
        EXPECT_EQ(Written(result), c.servers);
        EXPECT_EQ(result.settings.network.txtName, c.txtName);
        const lookup::NetworkSettings& network = result.settings.network;
        EXPECT_EQ(network.doh.empty() ? std::nullopt : Value(network.doh.front().url), c.doh);
        using Mode = platform::ProxySetting::Mode;
        // Brings the mode back to the word used in the settings, so that one column can hold
        // "off", "system" or a proxy URL.
        const Value proxy = network.proxy.mode == Mode::Off      ? Value("off")
                            : network.proxy.mode == Mode::System ? Value("system")
                                                                 : Value(network.proxy.url);
        // With no proxy from either side the result is off, so a row without one expects "off".
        EXPECT_EQ(proxy, c.proxy.value_or("off"));
    }
}

TEST(StartupPrecedenceTest, AMalformedFileValueIsAWarningAndTheBuildHolds) {
    UserSettingsFile file;
    file.path = "/c/vashelo.conf";
    // One bad entry spoils the list: good.example is dropped with it, and the build's server is
    // used instead of half of what the user wrote.
    file.values.servers = "good.example;bad.example:0";
    file.warnings = {"vashelo: /c/vashelo.conf: colour: unknown key, ignored"};
    const vashelo::StartupSettingsResult result =
        vashelo::MakeStartupSettings({}, file, "built.example", "");
    EXPECT_FALSE(result.problem);
    EXPECT_EQ(Written(result), std::vector<std::string>{"built.example"});
    // The reader's own warnings come first and the new one is added after them, so one list tells
    // everything about the file.
    EXPECT_EQ(result.warnings,
              (std::vector<std::string>{
                  "vashelo: /c/vashelo.conf: colour: unknown key, ignored",
                  "vashelo: /c/vashelo.conf: servers: bad.example:0: port is zero; the "
                  "next setting is used"}));
    // The same list in the environment ends the start, as before; the file is not consulted.
    RawNetworkSettings environment;
    environment.servers = file.values.servers;
    // The file now holds a good value, which shows that a bad variable is not papered over by
    // falling back to it.
    file.values.servers = "file.example";
    const vashelo::StartupSettingsResult fromEnvironment =
        vashelo::MakeStartupSettings(environment, file, "built.example", "");
    // Fatal on failure, because the next line dereferences the optional.
    ASSERT_TRUE(fromEnvironment.problem);
    // The message names the variable instead of the file, so the user knows where to look.
    EXPECT_EQ(*fromEnvironment.problem, "vashelo: VASHELO_SERVER: bad.example:0: port is zero");
}

}  // namespace
