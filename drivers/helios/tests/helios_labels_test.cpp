// Labels and ids of Helios devices.

#include "drivers/helios/helios_labels.hpp"

#include <gtest/gtest.h>

namespace orvane::helios {
namespace {

TEST(HeliosLabels, BuiltFromProductSerialOrPath) {
    struct Case {
        const char* product;
        const char* serial;
        const char* path;
        const char* label;
    };
    // Serials of up to four characters give a HeliosPro label, as do the PRO and IDN products,
    // which keep just the last four. A serial without letters or digits falls back to the digits
    // of the path. The last row is cut to 30 characters, the longest name the device takes.
    const Case cases[] = {
        {"Helios Laser DAC", "00012345", "1-2", "helios 00012345"},
        {"Helios Laser DAC", "1234", "1-2", "HeliosPro 1234"},
        {"heliosPRO", "0123456789", "1-2", "HeliosPro 6789"},
        {"Helios IDN", "0123456789", "1-2", "HeliosPro 6789"},
        {"Helios Laser DAC", "---", "1-4-2", "helios 142"},
        {"Helios Laser DAC", "", "bus1-dev7", "helios 17"},
        {"Helios Laser DAC", "ABC", "1-1", "HeliosPro ABC"},
        {"Helios Laser DAC", "", "1-2-3-4-5-6-7-8", "helios 12345678"},
        {"", "1234567890123456789012345678901234", "1", "helios 12345678901234567890123"},
    };
    for (const auto& c : cases) EXPECT_EQ(buildLabel(c.product, c.serial, c.path), c.label) << c.serial;
}

TEST(HeliosLabels, SlugsAndUniqueIds) {
    EXPECT_EQ(slugify("  My Helios__Pro. "), "my-helios-pro");
    EXPECT_EQ(slugify("###"), "");
    // The two bytes of the accented letter and the space form one run, which becomes a single
    // dash.
    EXPECT_EQ(slugify("Caf\xc3\xa9 1"), "caf-1");
    std::set<std::string> used;
    EXPECT_EQ(makeUniqueId("Laser 1", 0, used), "laser-1");
    // The slug is taken, so the listing index is tried as a suffix first.
    EXPECT_EQ(makeUniqueId("laser.1", 1, used), "laser-1-1");
    EXPECT_EQ(makeUniqueId("LASER 1", 2, used), "laser-1-2");
    used.insert("laser-1-3");
    EXPECT_EQ(makeUniqueId("laser_1", 3, used), "laser-1-4");  // -3 taken, then -2 .. -4
    EXPECT_EQ(makeUniqueId("###", 0, used), "helios");
}

TEST(HeliosLabels, RenameChoices) {
    const std::string built = "helios 4711";
    EXPECT_EQ(chooseRenameLabel(1, built, "Laser", {"Laser"}), built);
    // The built label is itself in use, so numbering starts at 2.
    EXPECT_EQ(chooseRenameLabel(1, built, built, {built}), "helios 4711 (2)");
    EXPECT_EQ(chooseRenameLabel(1, built, built, {built, "helios 4711 (2)"}), "helios 4711 (3)");
    EXPECT_EQ(chooseRenameLabel(3, "", "", {}), "helios 3");
    const std::string thirty = "helios 12345678901234567890123";
    ASSERT_EQ(thirty.size(), 30u);
    // 26 characters plus the 4 of " (2)" make exactly 30.
    EXPECT_EQ(numberedLabel(0, thirty, 2), "helios 1234567890123456789 (2)");  // its first 26 characters
    // Spaces left at the end by the cut are trimmed before the number is added.
    EXPECT_EQ(numberedLabel(0, "helios                        ", 2), "helios (2)");
    EXPECT_EQ(makeDefaultLabel(12), "helios 12");
}

}  // namespace
}  // namespace orvane::helios
