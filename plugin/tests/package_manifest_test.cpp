// The manifest checks in their order, and the entrypoint choice.

#include "plugin/package_manifest.hpp"
#include "test_support/plugin_zip/test_package.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace orvane::plugin {
namespace {

using Json = nlohmann::json;

// Feeds manifest text to parseManifest and compares the outcome with an exact string, then tests
// the version rule and the entrypoint choice by direct calls. The table of rules takes the test
// package's manifest as a JSON value, applies one edit, turns it back into text and lets
// parseMessage reduce the result to OK or the error. This works only while the unedited manifest
// passes, which the first test checks field by field. Cases share no state, as each one starts
// from its own manifest.
Json baseManifest() { return Json::parse(test::testManifest()); }

// Folds both outcomes into one string, so a table needs a single column for them. A failure that
// set no message would come back empty, which matches no expectation in these tests.
std::string parseMessage(const std::string& text) {
    PluginManifest manifest;
    std::string message;
    return parseManifest(text, manifest, &message) ? "OK" : message;
}

TEST(Manifest, ParsesTheTestPackageManifest) {
    PluginManifest m;
    std::string message;
    ASSERT_TRUE(parseManifest(test::testManifest(), m, &message)) << message;
    EXPECT_EQ(m.schemaVersion, 1u);
    EXPECT_EQ(m.id, "com.example.laser");
    EXPECT_EQ(m.version, "1.0.0");
    EXPECT_EQ(m.name, "Example Laser");
    EXPECT_EQ(m.vendor, "Example Vendor");
    EXPECT_EQ(m.description, "Drives the example laser.");
    EXPECT_EQ(m.controllerType, "ExampleLaser");
    EXPECT_EQ(m.abiVersion, 1u);
    // Vector equality also pins the order, so windows must come out before linux. The extra
    // parentheses keep the commas inside the braces from being read as separate macro arguments.
    EXPECT_EQ(m.entrypoints, (std::vector<PackageEntrypoint>{{"windows", "x86_64", "bin/x64/example.dll"},
                                                             {"linux", "x86_64", "bin/linux/libexample.so"}}));
    EXPECT_EQ(m.readme, "docs/README.md");
    EXPECT_EQ(m.license, "LICENSE.txt");
}

TEST(Manifest, EachRuleWithItsMessage) {
    using Edit = std::function<void(Json&)>;
    // Captures by copy because the edit runs after this call has returned: value may refer to a
    // temporary, while key points at a string literal that lives on.
    auto set = [](const char* key, const Json& value) -> Edit { return [=](Json& j) { j[key] = value; }; };
    auto erase = [](const char* key) -> Edit { return [=](Json& j) { j.erase(key); }; };
    // Replaces the whole list with a single entry, so the base manifest's own entrypoints cannot
    // affect the outcome.
    auto entry = [](const Json& value) -> Edit { return [=](Json& j) { j["entrypoints"] = Json::array({value}); }; };
    auto ep = [](const char* os, const char* arch, const char* path) {
        return Json{{"os", os}, {"arch", arch}, {"path", path}};
    };
    struct Case {
        const char* name;
        Edit edit;
        std::string expected;
    };
    const std::string idRule = "Plugin id must be a lowercase dotted or hyphenated identifier";
    const std::string semver = "Plugin version must be valid semantic versioning";
    const std::string single = "Plugin name and vendor must be single-line text of at most 256 bytes";
    const std::string descr = "Plugin description contains invalid control characters or is too long";
    // An id of 128 bytes passes and one of 129 fails, which fixes that limit from both sides. The
    // refused 65-byte version is the 6 bytes of 1.0.0- plus 59 letters, well formed apart from its
    // length. 4294967297 is 2^32 + 1, so its low 32 bits equal the supported version 1.
    const Case cases[] = {
        {"schemaVersion missing", erase("schemaVersion"), "Manifest is missing unsigned schemaVersion"},
        {"schemaVersion 1.0", set("schemaVersion", 1.0), "Manifest is missing unsigned schemaVersion"},
        {"schemaVersion as text", set("schemaVersion", "1"), "Manifest is missing unsigned schemaVersion"},
        {"schemaVersion negative", set("schemaVersion", -1), "Manifest is missing unsigned schemaVersion"},
        {"schemaVersion 2", set("schemaVersion", 2), "Unsupported plugin package schema version"},
        {"schemaVersion low 32 bits are 1", set("schemaVersion", 4294967297ull), "OK"},
        {"empty id", set("id", ""), "Manifest is missing 'id'"},
        {"id not a string", set("id", 5), "Manifest is missing 'id'"},
        {"vendor missing", erase("vendor"), "Manifest is missing 'vendor'"},
        {"controllerType missing", erase("controllerType"), "Manifest is missing 'controllerType'"},
        {"upper-case id", set("id", "com.Example"), idRule},
        {"two dots in a row", set("id", "com..example"), idRule},
        {"id of 129 bytes", set("id", std::string(129, 'a')), idRule},
        {"id of 128 bytes", set("id", std::string(128, 'a')), "OK"},
        {"reserved id", set("id", "orvane.builtin"), "Plugin id uses the reserved orvane.builtin namespace"},
        {"reserved prefix", set("id", "orvane.builtin.x"), "Plugin id uses the reserved orvane.builtin namespace"},
        {"near the reserved prefix", set("id", "orvane.builtinx"), "OK"},
        {"version 1.0", set("version", "1.0"), semver},
        {"version 01.0.0", set("version", "01.0.0"), semver},
        {"lone hyphen", set("version", "1.0.0-"), semver},
        {"pre-release and build", set("version", "1.0.0-rc.1+build.5"), "OK"},
        {"version of 65 bytes", set("version", "1.0.0-" + std::string(59, 'a')), semver},
        {"controllerType with underscore first", set("controllerType", "_Laser"),
         "controllerType contains invalid characters"},
        {"controllerType My.Laser_1", set("controllerType", "My.Laser_1"), "OK"},
        {"name with a line feed", set("name", "a\nb"), single},
        {"name of 257 bytes", set("name", std::string(257, 'n')), single},
        {"vendor with DEL", set("vendor", "a\x7f"), single},
        {"description not a string", set("description", 3), "Manifest description must be a string"},
        {"description with tabs and line breaks", set("description", "a\tb\r\nc"), "OK"},
        {"description empty", set("description", ""), "OK"},
        {"description with DEL", set("description", "a\x7f"), descr},
        {"description of 4097 bytes", set("description", std::string(4097, 'd')), descr},
        {"abiVersion 2", set("orvane", Json{{"abiVersion", 2}}), "Plugin ABI is not supported by this Orvane build"},
        {"orvane not an object", set("orvane", 1), "Manifest is missing orvane.abiVersion"},
        {"orvane without abiVersion", set("orvane", Json::object()), "Manifest is missing orvane.abiVersion"},
        {"no entrypoints", set("entrypoints", Json::array()), "Manifest must contain at least one entrypoint"},
        {"entrypoints not an array", set("entrypoints", Json::object()),
         "Manifest must contain at least one entrypoint"},
        {"entrypoint not an object", entry(Json("x")), "Each entrypoint must be an object"},
        {"entrypoint without arch", entry(Json{{"os", "linux"}, {"path", "a.so"}}), "Manifest is missing 'arch'"},
        {"unknown os", entry(ep("beos", "x86_64", "a.so")), "Entrypoint has an unsupported OS or architecture"},
        {"arch in upper case", entry(ep("linux", "X86_64", "a.so")),
         "Entrypoint has an unsupported OS or architecture"},
        {"entrypoint traversal", entry(ep("linux", "x86_64", "../a.so")), "Package contains an unsafe path: ../a.so"},
        {"wrong extension", entry(ep("linux", "x86_64", "a.dll")), "Entrypoint extension does not match its OS"},
        {"upper-case .DLL", entry(ep("windows", "x86_64", "A.DLL")), "OK"},
        {"dot-file has no extension", entry(ep("linux", "x86_64", "bin/.so")),
         "Entrypoint extension does not match its OS"},
        {"duplicate platform",
         [&](Json& j) {
             // The same os and arch with different paths: the pair alone makes a duplicate. The
             // row has its own lambda because entry builds a list of one.
             j["entrypoints"] = Json::array({ep("windows", "x86_64", "a.dll"), ep("windows", "x86_64", "b.dll")});
         },
         "Manifest contains duplicate platform entrypoints"},
        {"documents not an object", set("documents", Json::array()), "Manifest documents must be an object"},
        {"readme not a string", set("documents", Json{{"readme", 1}}), "Document path 'readme' must be a string"},
        {"license not a string", set("documents", Json{{"license", false}}),
         "Document path 'license' must be a string"},
        {"empty readme", set("documents", Json{{"readme", ""}}), "Package contains an unsafe path: "},
        {"directory readme", set("documents", Json{{"readme", "docs/"}}), "Package contains an unsafe path: docs/"},
        {"unknown members are ignored", set("homepage", "https://example.invalid"), "OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row; with a shared one the edits would pile up and later rows
        // would report earlier errors.
        Json j = baseManifest();
        c.edit(j);
        // The value goes through text, and its type survives: 1.0 is written with its fraction and
        // read back as a float. A line feed is written as an escape, so it reaches the name rule
        // instead of failing as bad JSON.
        EXPECT_EQ(parseMessage(j.dump()), c.expected);
    }
}

TEST(Manifest, SemanticVersionRule) {
    // Leading zeros are barred only in purely numeric pre-release parts, so 0a passes, and build
    // metadata such as 001 is exempt. A hyphen is a legal identifier character, so 1.0.0-- has a
    // pre-release part of one hyphen.
    for (const char* ok : {"0.0.0", "1.2.3", "10.20.30", "1.0.0-0", "1.0.0-0a", "1.0.0-alpha-1.x.7", "1.0.0+001",
                           "1.0.0-rc.1+build.5", "1.0.0--", "1.0.0+-"})
        EXPECT_TRUE(matchesSemanticVersion(ok)) << ok;
    // Near misses of the list above: 01 is numeric with a leading zero, a..b has an empty part,
    // a+b brings a second plus sign, and the trailing space shows that nothing is trimmed first.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.0.0", "1.0.0-00", "1.0.0-01", "1.0.0-", "1.0.0+",
                            "1.0.0-a..b", "1.0.0+a..b", "1.0.0+a+b", "1.0.0-a_b", "00.1.0", "1.-1.0", "1.0.0 "})
        EXPECT_FALSE(matchesSemanticVersion(bad)) << bad;
}

TEST(Manifest, StrictJsonOnly) {
    const std::string prefix = "Invalid manifest JSON: ";
    for (const char* text : {"", "{", "{\"a\":1,}", "// c\n{}", "{} x", "{\"a\":\"\xff\"}"}) {
        SCOPED_TRACE(text);
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix and leaves the parser's own detail open.
        EXPECT_EQ(parseMessage(text).rfind(prefix, 0), 0u);
    }
    // An array or a string is valid JSON, so it gets past the parser and is stopped by the check
    // of the root, hence the other message.
    EXPECT_EQ(parseMessage("[]"), "Manifest root must be an object");
    EXPECT_EQ(parseMessage("\"x\""), "Manifest root must be an object");
    // Deep nesting is an ordinary failure, not a crash.
    EXPECT_EQ(parseMessage(std::string(100000, '[') + std::string(100000, ']')), "Manifest root must be an object");
}

TEST(Manifest, EntrypointChoice) {
    struct Case {
        const char* name;
        std::vector<PackageEntrypoint> entrypoints;
        // The expected path for x86_64 on each system; nullopt means that no entrypoint fits.
        std::optional<std::string> linux64;
        std::optional<std::string> windows64;
    };
    // The first row lists the universal entry ahead of the exact one, so taking the first usable
    // entry would give u.so and fail. Getting x.so shows that an exact arch wins whatever the
    // order.
    const Case cases[] = {
        {"exact match first",
         {{"linux", "universal", "u.so"}, {"linux", "x86_64", "x.so"}, {"windows", "x86_64", "x.dll"}},
         "x.so",
         "x.dll"},
        {"universal when no exact one",
         {{"linux", "universal", "u.so"}, {"windows", "universal", "u.dll"}},
         "u.so",
         "u.dll"},
        {"another architecture only",
         {{"windows", "x86", "w.dll"}, {"linux", "arm64", "a.so"}},
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PluginManifest m;
        m.entrypoints = c.entrypoints;
        EXPECT_EQ(selectEntrypoint(m, "linux", "x86_64"), c.linux64);
        EXPECT_EQ(selectEntrypoint(m, "windows", "x86_64"), c.windows64);
    }
    EXPECT_EQ(hostPluginOs(), "linux");
    EXPECT_EQ(hostPluginArch(), "x86_64");
}

}  // namespace
}  // namespace orvane::plugin
