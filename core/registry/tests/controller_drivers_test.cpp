// Reading the driver choices of the plugin store's "state.json".

#include "core/registry/controller_drivers.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace orvane::core {
namespace {

// Writes "state.json" texts into temporary directories and checks the map of controller family to
// type id that readControllerDrivers returns for them. The table test varies the content of the
// file; the other two vary the path: empty, missing, a directory in the file's place, and a
// spelling that needs resolving. The tests compare only the returned map, so a rejected state and
// a state without choices look alike here.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    // Binary mode keeps the "\r\n" and the UTF-8 bytes of the cases as written. The stream flushes
    // and closes on return, before the reader opens the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Where a rejected text holds the choice "A" to "b", that choice would come back if the rule under
// test were dropped. The empty result therefore shows that the whole state was refused, not that
// there was nothing to read.
TEST(ControllerDrivers, ReadsTheChoicesOfAValidStateFileOnly) {
    struct Case {
        const char* name;
        const char* text;  // nullptr: no file
        ControllerDriverChoices expected;
    };
    // Expected for the valid file and for the reordered one alike, so key order, further keys and
    // white space must make no difference.
    const ControllerDriverChoices chosen{{"EtherDream", "com.example.ed"}, {"Helios", "com.example.helios"}};
    const Case cases[] = {
        {"no file", nullptr, {}},
        {"a valid file",
         R"({"activePackages":{"com.example.ed":"1.0.0-0123456789ab"},
             "controllerDrivers":{"EtherDream":"com.example.ed","Helios":"com.example.helios"},"schemaVersion":1})",
         chosen},
        {"any key order, further keys and trailing white space",
         "\n{ \"schemaVersion\": 1, \"extra\": [1,2],\r\n \"controllerDrivers\": {\"EtherDream\": \"com.example.ed\", "
         "\"Helios\": \"com.example.helios\"}, \"activePackages\": {} }\n\t \n",
         chosen},
        {"an empty file", "", {}},
        {"an empty object", "{}", {}},
        {"schema version 2", R"({"activePackages":{},"controllerDrivers":{"A":"b"},"schemaVersion":2})", {}},
        {"schema version missing", R"({"activePackages":{},"controllerDrivers":{"A":"b"}})", {}},
        {"schema version as text", R"({"activePackages":{},"controllerDrivers":{"A":"b"},"schemaVersion":"1"})", {}},
        {"schema version out of any integer range",
         R"({"activePackages":{},"controllerDrivers":{"A":"b"},"schemaVersion":1e300})",
         {}},
        {"trailing text", R"({"activePackages":{},"controllerDrivers":{"A":"b"},"schemaVersion":1} x)", {}},
        {"a syntax error", R"({"activePackages":{},"controllerDrivers":{"A":"b"},"schemaVersion":1)", {}},
        {"not an object", R"([{"activePackages":{},"controllerDrivers":{},"schemaVersion":1}])", {}},
        {"activePackages missing", R"({"controllerDrivers":{"A":"b"},"schemaVersion":1})", {}},
        {"controllerDrivers not an object", R"({"activePackages":{},"controllerDrivers":[],"schemaVersion":1})", {}},
        {"an empty revision spoils the whole state",
         R"({"activePackages":{"p":""},"controllerDrivers":{"A":"b"},"schemaVersion":1})",
         {}},
        {"an empty type id", R"({"activePackages":{},"controllerDrivers":{"A":""},"schemaVersion":1})", {}},
        {"an empty family name", R"({"activePackages":{},"controllerDrivers":{"":"b"},"schemaVersion":1})", {}},
        {"a value that is not text", R"({"activePackages":{},"controllerDrivers":{"A":3},"schemaVersion":1})", {}},
        {"UTF-8 names kept as they are",
         "{\"activePackages\":{},\"controllerDrivers\":{\"L\xC3\xA4ser\":\"plug.\xE2\x9C\x93\"},\"schemaVersion\":1}",
         {{"L\xC3\xA4ser", "plug.\xE2\x9C\x93"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir store;
        // nullptr and "" are different cases: the first leaves no file at all, the second writes a
        // file of zero bytes.
        if (c.text != nullptr) writeFile(store.path() / "state.json", c.text);
        // False only for the "no file" case. Comparing it again after the read catches a file the
        // reader created as well as one it removed.
        const auto before = std::filesystem::exists(store.path() / "state.json");
        EXPECT_EQ(readControllerDrivers(store.path().string()), c.expected);
        // Reading never creates or changes anything.
        EXPECT_EQ(std::filesystem::exists(store.path() / "state.json"), before);
        EXPECT_FALSE(std::filesystem::exists(store.path() / ".store.lock"));
    }
}

TEST(ControllerDrivers, AnEmptyOrMissingDirectoryGivesNothing) {
    EXPECT_TRUE(readControllerDrivers("").empty());
    EXPECT_TRUE(readControllerDrivers("/nonexistent/orvane/plugins").empty());
    test::TempDir store;
    // A directory where the state file should be.
    std::filesystem::create_directories(store.path() / "state.json");
    // The path exists but cannot be read as a file, so a check for existence alone would not be
    // enough to get the empty result.
    EXPECT_TRUE(readControllerDrivers(store.path().string()).empty());
}

TEST(ControllerDrivers, FollowsTheStoreThroughARelativeSpelling) {
    test::TempDir store;
    writeFile(store.path() / "state.json",
              R"({"activePackages":{},"controllerDrivers":{"IDN":"com.example.idn"},"schemaVersion":1})");
    // "sub" is never created, so on a POSIX system opening "<store>/sub/../state.json" as spelled
    // would fail. The choice is found only if the path is normalized first.
    const auto spelled = (store.path() / "sub" / "..").string();
    EXPECT_EQ(readControllerDrivers(spelled), (ControllerDriverChoices{{"IDN", "com.example.idn"}}));
}

}  // namespace
}  // namespace orvane::core
