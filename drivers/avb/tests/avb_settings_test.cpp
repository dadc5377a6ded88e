// "avb-settings.txt": the line rules of the loader, its error texts, saving
// through a temporary sibling, and a save that always loads back.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "core/damaged_file.hpp"
#include "drivers/avb/avb_settings.hpp"
#include "drivers/avb/avb_settings_format.hpp"
#include "drivers/avb/tests/avb_test_fixture.hpp"
#include "test_support/temp_dir.hpp"

using namespace orvane::avb;
using orvane::test::fakeAudioDevice;

namespace {

namespace fs = std::filesystem;
using Selections = std::vector<AvbInterfaceSelection>;
using Ids = std::vector<std::string>;

// Binary mode keeps CR line ends and control bytes exactly as given. The stream closes when the
// function returns, so the text is on file before the test loads it.
void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Reads the bytes unchanged, for exact comparison. A file that cannot be opened also gives an
// empty string, so an expected empty result does not prove that the file exists.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class AvbSettingsTest : public orvane::test::AvbRuntimeFixture {
protected:
    // Lies in a temporary folder of its own for each test, because gtest builds a new fixture
    // object every time; tests cannot see each other's files.
    fs::path file() const { return dir_.path() / "avb-settings.txt"; }

    orvane::test::TempDir dir_;
};

TEST(AvbSettingsText, AcceptsDevicesAndHalfXyLinesAndNamesTheFirstBadLine) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t badLine;  // 0: accepted
        Selections selections;
        Ids halfXy;
    };
    // A rate must be from 1 to 4294967295, so 4294967296 and 0 are both refused. Inside quotes a
    // backslash makes the next character stand for itself, so \d reads as a plain d. A last line
    // without a line end is bad even if it looks complete, as half-xy b could be the start of a
    // longer id.
    const std::vector<Case> cases = {
        {"empty file", "", 0, {}, {}},
        {"heading only", "# Orvane Link AVB interfaces and per-bank output settings\n", 0, {}, {}},
        {"quoted and bare values, CR line ends",
         "device \"Desk A\" 48000\r\nhalf-xy Desk::ch-8\r\n",
         0,
         {{"Desk A", 48000}},
         {"Desk::ch-8"}},
        {"escapes", "device \"a\\\"b\\\\c\\d\" 96000\n", 0, {{"a\"b\\cd", 96000}}, {}},
        {"indented comment and blank lines", "\n   \t\n   # note\ndevice x 1\n", 0, {{"x", 1}}, {}},
        {"largest rate, plus sign, tabs", "\tdevice\tx\t+4294967295\t\n", 0, {{"x", 4294967295u}}, {}},
        {"duplicates stay in file order", "device x 1\ndevice x 2\n", 0, {{"x", 1}, {"x", 2}}, {}},
        {"no final line end", "half-xy b", 1, {}, {}},
        {"invalid line after a blank one", "# h\n\ndevice\n", 3, {}, {}},
        {"rate 0", "device x 0\n", 1, {}, {}},
        {"rate above 32 bits", "device x 4294967296\n", 1, {}, {}},
        {"negative rate", "device x -48000\n", 1, {}, {}},
        {"rate beyond 64 bits", "device x 99999999999999999999\n", 1, {}, {}},
        {"double sign", "device x +-5\n", 1, {}, {}},
        {"no rate", "device x\n", 1, {}, {}},
        {"rate not a number", "device x 48k\n", 1, {}, {}},
        {"trailing comment", "device x 48000 # main\n", 1, {}, {}},
        {"text after a quoted value", "half-xy \"b\"c\n", 1, {}, {}},
        {"rate glued to the quote", "device \"x\"48000\n", 1, {}, {}},
        {"unclosed quote", "half-xy \"b\n", 1, {}, {}},
        {"escape at the end", "half-xy \"b\\\n", 1, {}, {}},
        {"empty quoted id", "device \"\" 48000\n", 1, {}, {}},
        {"missing value", "half-xy   \n", 1, {}, {}},
        {"unknown key", "ok\ncolour x\n", 1, {}, {}},
        {"keys are case-sensitive", "Device x 48000\n", 1, {}, {}},
        {"a bad line costs only itself", "device x 48000\nhalf-xy a\nhalf-xy\n", 3, {{"x", 48000}}, {"a"}},
        {"cut short after whole lines", "device x 48000\nhalf-xy a\nhalf-xy \"b", 3, {{"x", 48000}}, {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parseAvbSettings(c.text);
        EXPECT_EQ(parsed.ok, c.badLine == 0);
        EXPECT_EQ(parsed.badLine, c.badLine);
        // Checked for refused texts too: the parser still returns what the good lines hold, and
        // the loader relies on that to rescue a damaged file.
        EXPECT_EQ(parsed.settings.selections, c.selections);
        EXPECT_EQ(parsed.settings.halfXyBanks, c.halfXy);
    }
}

TEST(AvbSettingsText, WritesOnlyLinesTheReaderTakesBack) {
    // Each list mixes entries that fit on a line with ones that do not: a rate of 0, ids
    // containing a line break, and an empty bank id.
    const AvbSettings settings{{{"a\"b\\c", 48000}, {"no rate", 0}, {"two\nlines", 44100}, {"x y", 96000}},
                               {"a\"b\\c::ch-0", "", "bad\n::ch-0"}};
    const std::string text = formatAvbSettings(settings);
    // Unfit entries are left out silently. Writing them would produce a line the reader refuses,
    // such as device \"no rate\" 0, and a single one would make the saved file count as damaged.
    EXPECT_EQ(text,
              "# Orvane Link AVB interfaces and per-bank output settings\n"
              "device \"a\\\"b\\\\c\" 48000\n"
              "device \"x y\" 96000\n"
              "half-xy \"a\\\"b\\\\c::ch-0\"\n");
    // Reading the text back proves that quotes and backslashes are escaped and unescaped by
    // matching rules, for interface ids and bank ids alike.
    const auto back = parseAvbSettings(text);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.settings.selections, (Selections{{"a\"b\\c", 48000}, {"x y", 96000}}));
    EXPECT_EQ(back.settings.halfXyBanks, (Ids{"a\"b\\c::ch-0"}));
}

TEST_F(AvbSettingsTest, LoadReplacesTheSettingsOrChangesNothing) {
    // Known values are put in place first, so that both an unwanted change and a missing
    // replacement show up.
    setSelectedInterfaces({{"old", 44100}});
    setHalfXyBanks({"old::ch-0"});

    // Starts with old text because a successful load must clear the error, not merely leave it
    // unset.
    std::string error = "stale";
    EXPECT_TRUE(loadAvbSettings(file(), error)) << "a missing file is no error";
    EXPECT_EQ(error, "");
    EXPECT_EQ(selectedInterfaces(), (Selections{{"old", 44100}}));

    // Not text: not ours, taken not at all.
    writeFile(file(), "device a 48000\nhalf-xy a::ch-0\nbogus\x01\n");
    EXPECT_FALSE(loadAvbSettings(file(), error));
    EXPECT_EQ(error, "Invalid AVB setting on line 3 of " + file().string() + ".");
    EXPECT_EQ(selectedInterfaces(), (Selections{{"old", 44100}})) << "taken whole or not at all";
    EXPECT_EQ(halfXyBanks(), (Ids{"old::ch-0"}));

    // The parser returns both lines in file order; they are merged when the selections are
    // applied, where the later entry for an id wins.
    writeFile(file(), "device b 1\ndevice b 2\n");
    EXPECT_TRUE(loadAvbSettings(file(), error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(selectedInterfaces(), (Selections{{"b", 2}})) << "the later line wins";
    // The file has no half-xy line, so the earlier flag is removed: a load replaces both lists,
    // not only the one it mentions.
    EXPECT_TRUE(halfXyBanks().empty());

    writeFile(file(), "");
    EXPECT_TRUE(loadAvbSettings(file(), error));
    EXPECT_TRUE(selectedInterfaces().empty()) << "an empty file clears the selections";
}

// A damaged line costs only itself: the whole lines are used and the damage
// said; the console leaves the file as it is, the GUI sets it aside and saves
// the whole lines anew.
TEST_F(AvbSettingsTest, ADamagedFileGivesTheSettingsOfItsWholeLinesAndIsSaid) {
    // All three texts share two good lines and differ in the third, so the same settings must come
    // out of each and only the stated damage varies.
    const struct {
        const char* name;
        std::string text;
        std::string damage;
    } cases[] = {
        {"cut short", "device a 48000\nhalf-xy a::ch-0\ndevice b 96", "line 3 has no line end: it was cut short"},
        {"a rate out of range", "device a 48000\nhalf-xy a::ch-0\ndevice b 0\n",
         "line 3 is not a \"device\" or \"half-xy\" setting"},
        {"a field missing", "device a 48000\nhalf-xy a::ch-0\ndevice b\n",
         "line 3 is not a \"device\" or \"half-xy\" setting"},
    };
    // What the saved file must hold: the heading and the two good settings in the writer's own
    // form, with ids quoted. The damaged third line is gone from it.
    const std::string whole =
        "# Orvane Link AVB interfaces and per-bank output settings\ndevice \"a\" 48000\nhalf-xy "
        "\"a::ch-0\"\n";
    for (const auto& c : cases) {
        // The flag is the loader's third argument. It decides only whether the files on disk may
        // be changed; the settings taken and the return value are the same in both passes.
        for (const bool writer : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (writer ? ", the GUI" : ", the console"));
            // Notices pile up across loads, so they are cleared before each pass for the count of
            // one to mean this load.
            orvane::data_file::clearDamagedFileNoticesForTesting();
            // A pass with the writer flag leaves this copy behind. Without the removal, the next
            // case's console pass would find it and fail its check that no copy was made.
            fs::remove(file().string() + ".damaged");
            setSelectedInterfaces({{"old", 44100}});
            writeFile(file(), c.text);
            std::string error;
            // Damage with usable lines counts as a successful load with an empty error; the user
            // hears of it through the notices instead.
            EXPECT_TRUE(loadAvbSettings(file(), error, writer));
            EXPECT_EQ(error, "");
            EXPECT_EQ(selectedInterfaces(), (Selections{{"a", 48000}}));
            EXPECT_EQ(halfXyBanks(), (Ids{"a::ch-0"}));
            const auto notices = orvane::data_file::damagedFileNotices();
            ASSERT_EQ(notices.size(), 1u);
            const std::string said = "avb-settings.txt was damaged (" + c.damage + "): ";
            // Searching backwards from position 0 can match only at the start, so this tests that
            // the notice begins with the expected text.
            EXPECT_EQ(notices[0].text.rfind(said, 0), 0u) << notices[0].text;
            if (writer) {
                // The copy set aside must equal the damaged text byte for byte, including the part
                // that could not be used.
                EXPECT_EQ(readFile(file().string() + ".damaged"), c.text);
                EXPECT_EQ(readFile(file()), whole);
                EXPECT_TRUE(notices[0].text.ends_with("the settings on its whole lines are used and saved anew."))
                    << notices[0].text;
            } else {
                EXPECT_EQ(readFile(file()), c.text);
                EXPECT_FALSE(fs::exists(file().string() + ".damaged"));
            }
        }
    }
    // The notices outlive this test, so they are cleared for whatever runs next in the same
    // process.
    orvane::data_file::clearDamagedFileNoticesForTesting();
}

TEST_F(AvbSettingsTest, UnreadableFilesAreReportedWithThePathAndTheReason) {
    std::string error;
    // A name of 300 characters is over the usual 255-byte limit, so asking whether the file exists
    // gives an error. That must not be taken for a missing file, which would load without
    // complaint.
    const fs::path longName = dir_.path() / std::string(300, 'n');
    EXPECT_FALSE(loadAvbSettings(longName, error)) << "the existence check fails";
    EXPECT_EQ(error, "Cannot read AVB settings: " + longName.string() + ": " +
                         std::make_error_code(std::errc::filename_too_long).message());

    fs::create_directory(file());
    EXPECT_FALSE(loadAvbSettings(file(), error));
    EXPECT_EQ(error, "Cannot open AVB settings: " + file().string() + ": a folder, not a regular file");
    fs::remove(file());

    writeFile(file(), "");
    // Grows the empty file to 1048577 bytes, one more than the limit, without writing that much
    // text.
    fs::resize_file(file(), 1024u * 1024u + 1u);
    EXPECT_FALSE(loadAvbSettings(file(), error));
    EXPECT_EQ(error, "Cannot open AVB settings: " + file().string() + ": larger than 1048576 bytes");

    // The parent folder does not exist, so the save already fails when creating its temporary
    // sibling.
    const fs::path missingFolder = dir_.path() / "absent" / "avb-settings.txt";
    EXPECT_FALSE(saveAvbSettings(missingFolder, error));
    // Only the beginning and the end of the message are compared, because the rest of the
    // temporary file's name stands between them.
    EXPECT_EQ(error.rfind("AVB settings could not be saved to " + missingFolder.string() + " (cannot create " +
                              missingFolder.string() + ".",
                          0),
              0u)
        << error;
    EXPECT_TRUE(error.ends_with(": No such file or directory).")) << error;
}

// A file that does not load is the user's: a save never writes over it.
TEST_F(AvbSettingsTest, ASaveNeverWritesOverAFileThatDoesNotLoad) {
    setSelectedInterfaces({{"new", 48000}});
    struct Case {
        const char* name;
        // Run inside the loop rather than while the table is built, since all cases use the same
        // path and each needs the one before it removed.
        std::function<void()> make;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"invalid line", [&] { writeFile(file(), "# mine\ndevice \"desk\" 0\n"); }, "invalid setting on line 2"},
        {"too large",
         [&] {
             writeFile(file(), "# mine\n");
             fs::resize_file(file(), 1024u * 1024u + 1u);
         },
         "larger than 1048576 bytes"},
        {"a folder", [&] { fs::create_directory(file()); }, "a folder, not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        const bool folder = fs::is_directory(file());
        // A folder has no text to compare, so for that case only its still being a folder is
        // checked.
        const std::string before = folder ? std::string() : readFile(file());
        std::string error;
        // Starts as the opposite of the expected value, here and in the final save, so the test
        // notices if the save leaves the flag untouched.
        bool refused = false;
        EXPECT_FALSE(saveAvbSettings(file(), error, &refused));
        EXPECT_TRUE(refused);
        EXPECT_EQ(error, "AVB settings were not saved: " + file().string() + " could not be loaded (" + c.why +
                             "). Fix or remove the file, then reload it.");
        EXPECT_EQ(fs::is_directory(file()), folder);
        if (!folder) {
            EXPECT_EQ(readFile(file()), before);
        }
        // Removes a file or a folder alike. The next case then starts from an empty path, and the
        // save after the loop finds nothing in its way.
        fs::remove_all(file());
    }
    std::string error;
    bool refused = true;
    EXPECT_TRUE(saveAvbSettings(file(), error, &refused)) << "a removed file is written anew";
    EXPECT_FALSE(refused);
}

TEST_F(AvbSettingsTest, SaveReplacesTheFileWholeAndLoadsBackTheSameSettings) {
    // The second device has neither a default nor a supported list, so selecting it is allowed but
    // leaves its rate at 0.
    host_->setDevices({fakeAudioDevice("dev", "Desk", 16, 48000, {48000, 96000}), fakeAudioDevice("z", "Zero", 8, 0)});
    setSelectedInterfaces({{"dev", 96000}, {"absent \"one\"", 22050}});
    ASSERT_TRUE(setInterfaceSelected("z", true)) << "no rate to offer: selected at 0";
    setHalfXyBanks({"dev::ch-8", "absent \"one\"::ch-0"});
    // The old text is a single comment line, so it loads and the save is not refused. At over 4096
    // characters it is far longer than the new text, and any overwriting in place would leave a
    // visible tail.
    writeFile(file(), "# a longer old file that must not survive in part: " + std::string(4096, 'x') + "\n");

    std::string error;
    ASSERT_TRUE(saveAvbSettings(file(), error)) << error;
    // Entries come out sorted by id whatever order they were set in, and the device at rate 0 has
    // no line.
    EXPECT_EQ(readFile(file()),
              "# Orvane Link AVB interfaces and per-bank output settings\n"
              "device \"absent \\\"one\\\"\" 22050\n"
              "device \"dev\" 96000\n"
              "half-xy \"absent \\\"one\\\"::ch-0\"\n"
              "half-xy \"dev::ch-8\"\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, (Ids{"avb-settings.txt"})) << "no temporary sibling is left";

    // Taken before the settings are cleared, to show that all three selections were still in
    // memory after the save although the file holds two.
    const auto saved = selectedInterfaces();
    setSelectedInterfaces({});
    setHalfXyBanks({});
    ASSERT_TRUE(loadAvbSettings(file(), error)) << error;
    EXPECT_EQ(selectedInterfaces(), (Selections{{"absent \"one\"", 22050}, {"dev", 96000}}))
        << "everything but the selection without a rate, which no line can hold";
    EXPECT_EQ(halfXyBanks(), (Ids{"absent \"one\"::ch-0", "dev::ch-8"}));
    EXPECT_EQ(saved.size(), 3u);

    setSelectedInterfaces({});
    setHalfXyBanks({});
    // Empty settings still write the heading, and a file with only that line loads as no
    // selections and no flags.
    ASSERT_TRUE(saveAvbSettings(file(), error));
    EXPECT_EQ(readFile(file()), "# Orvane Link AVB interfaces and per-bank output settings\n");
}

}  // namespace
