// settings.json: the document codec, effective values, and saves that keep
// other processes' values and never overwrite a file they cannot use.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/registry/controller_type_registry.hpp"
#include "plugin/settings_file.hpp"
#include "test_support/file_size_limit.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace orvane::plugin {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are, so results can be compared exactly. A file that cannot
// be opened gives an empty string, not an error.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of the statement, so the text is on file before the
// next line runs. Existing content is replaced, and the parent folder must already exist.
void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// No bounds or step are set, so any text that parses as a 64-bit integer fits and anything else
// makes the default apply.
SettingDefinition integerSetting(const char* key, const char* defaultValue) {
    SettingDefinition d;
    d.scope = SettingScope::Controller;
    d.type = SettingType::Integer;
    d.key = key;
    d.label = key;
    d.defaultValue = defaultValue;
    return d;
}

// One bad entry makes the whole document unusable, while unknown members are ignored. The version
// is read as a number cut to an integer: 1.9 and true both count as 1, but the text "1" does not.
// An empty controllerId is allowed, an empty pluginId or key is not.
TEST(SettingsDocument, Parse) {
    struct Case {
        const char* name;
        const char* text;
        bool usable;
        std::size_t entries;
    };
    const Case cases[] = {
        {"empty values", R"({"schemaVersion":1,"values":[]})", true, 0},
        {"white space and extra members",
         " \n{\"x\":true,\"schemaVersion\":1,\"values\":[{\"pluginId\":\"p\",\"controllerId\":\"\",\"key\":\"k\","
         "\"value\":\"\",\"other\":3}]}\n ",
         true, 1},
        {"version as float", R"({"schemaVersion":1.9,"values":[]})", true, 0},
        {"version as true", R"({"schemaVersion":true,"values":[]})", true, 0},
        {"array", "[]", false, 0},
        {"version 2", R"({"schemaVersion":2,"values":[]})", false, 0},
        {"version missing", R"({"values":[]})", false, 0},
        {"version as text", R"({"schemaVersion":"1","values":[]})", false, 0},
        {"values missing", R"({"schemaVersion":1})", false, 0},
        {"values an object", R"({"schemaVersion":1,"values":{}})", false, 0},
        {"trailing text", R"({"schemaVersion":1,"values":[]} x)", false, 0},
        {"numeric value", R"({"schemaVersion":1,"values":[{"pluginId":"p","controllerId":"","key":"k","value":3}]})",
         false, 0},
        {"empty plugin id", R"({"schemaVersion":1,"values":[{"pluginId":"","controllerId":"c","key":"k","value":""}]})",
         false, 0},
        {"empty key", R"({"schemaVersion":1,"values":[{"pluginId":"p","controllerId":"c","key":"","value":""}]})",
         false, 0},
        {"member missing", R"({"schemaVersion":1,"values":[{"pluginId":"p","key":"k","value":""}]})", false, 0},
        {"element not an object", R"({"schemaVersion":1,"values":[3]})", false, 0},
        {"invalid UTF-8",
         "{\"schemaVersion\":1,\"values\":[{\"pluginId\":\"p\xC3\",\"controllerId\":\"\","
         "\"key\":\"k\",\"value\":\"\"}]}",
         false, 0},
        {"empty file", "", false, 0},
    };
    for (const auto& c : cases) {
        const auto parsed = parseSettingsDocument(c.text);
        // No result and an empty list are different outcomes: the first stands for a document that
        // a save must not replace, the second for a valid one without values.
        EXPECT_EQ(parsed.has_value(), c.usable) << c.name;
        if (parsed) {
            EXPECT_EQ(parsed->size(), c.entries) << c.name;
        }
    }
}

// Entries are ordered by plugin id before controller id, so "b.plugin" comes last despite its
// empty controller id. Ids compare as text, not as numbers, which puts "dev-10" before "dev-2".
// Non-ASCII characters are written as they are, without escapes.
TEST(SettingsDocument, FormatIsSortedPrettyAndUnescaped) {
    const std::string text = formatSettingsDocument({{"b.plugin", "", "z", "true"},
                                                     {"a.plugin", "dev-2", "gain", "0.25"},
                                                     {"a.plugin", "dev-10", "name", "Läser"}});
    EXPECT_EQ(text,
              "{\n"
              "  \"schemaVersion\": 1,\n"
              "  \"values\": [\n"
              "    {\n"
              "      \"controllerId\": \"dev-10\",\n"
              "      \"key\": \"name\",\n"
              "      \"pluginId\": \"a.plugin\",\n"
              "      \"value\": \"Läser\"\n"
              "    },\n"
              "    {\n"
              "      \"controllerId\": \"dev-2\",\n"
              "      \"key\": \"gain\",\n"
              "      \"pluginId\": \"a.plugin\",\n"
              "      \"value\": \"0.25\"\n"
              "    },\n"
              "    {\n"
              "      \"controllerId\": \"\",\n"
              "      \"key\": \"z\",\n"
              "      \"pluginId\": \"b.plugin\",\n"
              "      \"value\": \"true\"\n"
              "    }\n"
              "  ]\n"
              "}\n");
    EXPECT_EQ(formatSettingsDocument({}), "{\n  \"schemaVersion\": 1,\n  \"values\": []\n}\n");
    const auto back = parseSettingsDocument(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 3u);
}

// The refused texts cover sequences cut short (C3, E2 82), an overlong form (C0 AF), a surrogate
// (ED A0 80 is U+D800), a code point past U+10FFFF (F4 90 80 80 is U+110000) and FF, a byte that
// UTF-8 does not use.
TEST(SettingsDocument, Utf8Check) {
    const std::pair<const char*, bool> cases[] = {
        {"", true},
        {"plain", true},
        {"L\xC3\xA4ser", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xC3", false},
        {"ab\xE2\x82", false},
        {"\xC0\xAF", false},
        {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false},
        {"\xFF", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(isValidUtf8(text), ok) << text;
}

TEST(SettingsFilePath, IsInThePrimaryPluginDirectory) {
    const fs::path& root = test::processUserFolders();
    const fs::path path = settingsFilePath();
    EXPECT_EQ(path.filename(), "settings.json");
    EXPECT_EQ(path.parent_path(), fs::path(core::primaryPluginDirectory()));
    EXPECT_EQ(path.parent_path().filename(), "Plugins");
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // path begins with the test's user folder.
    EXPECT_EQ(path.string().rfind(root.string(), 0), 0u);
}

// Member order matters: file is built from dir, and the store's callback reads file through this.
// The "Plugins" folder is not created here, so tests that write the file directly must create it
// first, while a save has to do so itself.
class SettingsFileTest : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path file = dir.path() / "Plugins" / "settings.json";
    PluginSettingsStore store{[this] { return file.string(); }};
    // The parts are plugin id, controller id and key; an empty controller id addresses the
    // plugin's own value.
    const SettingKey gain{"com.example.fake", "dev-1", "gain"};
    const SettingDefinition gainDef = integerSetting("gain", "5");

    // The default of gainDef is "5" whichever key is asked for, so "5" in these tests means that
    // no usable stored value was found.
    std::string effective(PluginSettingsStore& s, const SettingKey& k) { return effectiveSettingValue(s, gainDef, k); }
};

TEST_F(SettingsFileTest, MissingFileGivesDefaultsAndTheFirstSaveCreatesIt) {
    EXPECT_EQ(effective(store, gain), "5");
    std::string error;
    ASSERT_TRUE(saveSettingValue(store, {"com.example.fake", "", "gain"}, "7", &error)) << error;
    // Comparing with the formatter's output checks the exact bytes of the file, not just the
    // stored value.
    EXPECT_EQ(readFile(file), formatSettingsDocument({{"com.example.fake", "", "gain", "7"}}));
    // The lock file lies beside settings.json and is still there after the save has finished.
    EXPECT_TRUE(fs::exists(file.parent_path() / ".store.lock"));
    EXPECT_EQ(effective(store, {"com.example.fake", "", "gain"}), "7");
    EXPECT_EQ(effective(store, gain), "5");  // the controller's own key is still unset
}

// Reading and saving treat an unusable file differently: a read falls back to the default, whereas
// a save stops with an error and leaves every byte in place.
TEST_F(SettingsFileTest, UnusableFilesAreNeverOverwritten) {
    fs::create_directories(file.parent_path());
    const char* unusable[] = {
        "[]", R"({"schemaVersion":2,"values":[]})", R"({"schemaVersion":1,"values":[]}x)",
        R"({"schemaVersion":1,"values":[{"pluginId":"p","controllerId":"","key":"k","value":1}]})"};
    for (const char* text : unusable) {
        SCOPED_TRACE(text);
        writeFile(file, text);
        // A new store for each text makes sure that nothing read from the previous one can
        // influence the result.
        PluginSettingsStore fresh{[this] { return file.string(); }};
        EXPECT_EQ(effective(fresh, gain), "5");
        std::string error;
        EXPECT_FALSE(saveSettingValue(fresh, gain, "8", &error));
        EXPECT_EQ(error, "Plugin settings.json is invalid; refusing to overwrite it");
        EXPECT_EQ(readFile(file), text);
    }
}

TEST_F(SettingsFileTest, AFileThatCannotBeReadIsNotTakenAsEmpty) {
    // A folder where the file should be: it exists but cannot be read.
    fs::create_directories(file);
    // The inner folder makes the directory non-empty, and finding it afterwards shows that the
    // refused save did not clear the path to make room.
    fs::create_directories(file / "keep");
    EXPECT_EQ(effective(store, gain), "5");
    std::string error;
    EXPECT_FALSE(saveSettingValue(store, gain, "8", &error));
    EXPECT_EQ(error, "Plugin settings.json is invalid; refusing to overwrite it");
    EXPECT_TRUE(fs::is_directory(file / "keep"));
}

TEST_F(SettingsFileTest, TextsThatAreNotUtf8AreRefused) {
    ASSERT_TRUE(saveSettingValue(store, gain, "6"));
    const std::string before = readFile(file);
    // An id cut at byte 127 in the middle of a two-byte character.
    const std::string cutId = std::string(126, 'a') + "\xC3";
    // Each row places the broken text in one part of the key: plugin id, controller id, then key.
    // The fourth key is valid and is paired with a broken value instead.
    const SettingKey keys[] = {{cutId, "", "k"}, {"p", cutId, "k"}, {"p", "", cutId}, {"p", "", "k"}};
    for (const auto& k : keys) {
        // The row is recognised by its address, which works because the loop takes the keys by
        // reference; a copy would never match.
        const std::string value = &k == &keys[3] ? cutId : std::string("1");
        std::string error;
        EXPECT_FALSE(saveSettingValue(store, k, value, &error));
        EXPECT_EQ(error, "Plugin setting text is not valid UTF-8");
    }
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(effective(store, gain), "6");
}

TEST_F(SettingsFileTest, StoredEntriesAreKeptAndLaterDuplicatesWin) {
    fs::create_directories(file.parent_path());
    // The first two entries share one key, and the later "abc" replaces the "1". Since "abc" does
    // not fit an integer, the default applies; the read does not go back to the earlier duplicate.
    writeFile(file, R"({"schemaVersion":1,"values":[
        {"pluginId":"com.example.fake","controllerId":"dev-1","key":"gain","value":"1"},
        {"pluginId":"com.example.fake","controllerId":"dev-1","key":"gain","value":"abc"},
        {"pluginId":"gone.plugin","controllerId":"","key":"old","value":""}]})");
    EXPECT_EQ(effective(store, gain), "5");  // "abc" is no integer
    std::string error;
    ASSERT_TRUE(saveSettingValue(store, {"com.example.fake", "dev-2", "gain"}, "9", &error)) << error;
    // Saving dev-2 merges the duplicates into one entry but keeps "abc" although it does not fit,
    // and also keeps the entry of a plugin that this test never defines.
    EXPECT_EQ(readFile(file), formatSettingsDocument({{"com.example.fake", "dev-1", "gain", "abc"},
                                                      {"com.example.fake", "dev-2", "gain", "9"},
                                                      {"gone.plugin", "", "old", ""}}));
}

// A save that fails midway must change neither the file nor the value the store reports, so both
// are checked against the earlier "6".
TEST_F(SettingsFileTest, AFailedWriteKeepsFileAndValue) {
    ASSERT_TRUE(saveSettingValue(store, gain, "6"));
    const std::string before = readFile(file);
    // A file size limit makes the write itself fail, even for root.
    orvane::test::FileSizeLimit limit(16);
    ASSERT_TRUE(limit.set());
    std::string error;
    const bool saved = saveSettingValue(store, gain, "7", &error);
    // The limit applies to the whole process, so it is lifted before the checks, whose own output
    // could otherwise be cut off.
    limit.lift();
    EXPECT_FALSE(saved);
    // The message names the file and the system's reason.
    EXPECT_EQ(error.rfind("Failed to write plugin settings: cannot write " + file.string() + ".", 0), 0u) << error;
    EXPECT_TRUE(error.ends_with(": File too large")) << error;
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(effective(store, gain), "6");
    // Nothing but the settings file and the lock may remain, so a partly written file left behind
    // would fail here.
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "settings.json" || name == ".store.lock") << name;
    }
}

// An empty path means that there is no place to store values. Reads still give the default, and a
// save reports this case with its own message.
TEST_F(SettingsFileTest, NoPluginFolderMeansNoSave) {
    PluginSettingsStore nowhere{[] { return std::string(); }};
    EXPECT_EQ(effective(nowhere, gain), "5");
    std::string error;
    EXPECT_FALSE(saveSettingValue(nowhere, gain, "1", &error));
    EXPECT_EQ(error, "Plugin settings path is unavailable");
}

// Runs `body` in a child process and returns its exit code.
int inChildProcess(const std::function<int()>& body) {
    const pid_t pid = fork();
    // _exit ends the child without running exit handlers or flushing the buffers copied from the
    // parent. The child therefore neither repeats pending output nor goes on with the remaining
    // tests.
    if (pid == 0) _exit(body());
    int status = -1;
    // Polling with WNOHANG limits the wait to 20 seconds, so a child stuck on a lock fails the
    // test instead of hanging it.
    EXPECT_TRUE(test::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20)));
    // A child ended by a signal gives -1, and so does a timeout, because the initial status of -1
    // does not count as a normal exit. Real exit codes lie between 0 and 255, so they cannot be
    // mistaken for this.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child reports through its exit code because it has its own copy of memory: a failed check or
// a changed variable there would not reach the parent.
TEST_F(SettingsFileTest, ValuesCrossProcessesAndSurviveEachOthersSaves) {
    // This process has read the file before the other one writes it.
    EXPECT_EQ(effective(store, gain), "5");
    const SettingKey other{"com.example.fake", "dev-2", "gain"};
    ASSERT_EQ(inChildProcess([&] {
                  PluginSettingsStore childStore{[this] { return file.string(); }};
                  return saveSettingValue(childStore, other, "11") ? 0 : 1;
              }),
              0);
    std::string error;
    // The store's earlier read knew nothing of dev-2, so the save has to take in the file's
    // current content. Writing back just what was read before would lose the child's "11".
    ASSERT_TRUE(saveSettingValue(store, gain, "12", &error)) << error;
    EXPECT_EQ(effective(store, other), "11");

    // The next process sees both as effective values.
    ASSERT_EQ(inChildProcess([&] {
                  // A store that has read nothing yet must get both values from the file, which
                  // shows that the merged result was really written.
                  PluginSettingsStore next{[this] { return file.string(); }};
                  return (effective(next, gain) == "12" && effective(next, other) == "11") ? 0 : 1;
              }),
              0);
}

}  // namespace
}  // namespace orvane::plugin
