// The plugin store under a mask a plugin set: whatever umask is in force, the
// installer, a repair and the settings writer leave nothing that group or
// others may write, and a file the package ships as a program stays one.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file_modes.hpp"
#include "plugin/settings_file.hpp"
#include "plugin/store_install.hpp"
#include "plugin/store_layout.hpp"
#include "test_support/file_modes.hpp"
#include "test_support/plugin/plugin_test_env.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/temp_dir.hpp"

namespace orvane::plugin {
namespace {

namespace fs = std::filesystem;
using test::modeOf;

// The test package with files of each kind of recorded mode.
struct Shipped {
    const char* path;
    std::uint32_t unixMode;  // the mode the archive records (0: none, as on Windows)
    std::uint16_t versionMadeBy;
    bool program;  // unpacked runnable
};
const Shipped kShipped[] = {
    {"bin/linux/vendor-tool", 0100755, 0x031E, true}, {"bin/linux/owner-only-tool", 0100700, 0x031E, true},
    {"bin/linux/setuid-tool", 0104777, 0x031E, true},  // never setuid, never writable by others
    {"docs/wide-open.txt", 0100666, 0x031E, false},   {"docs/from-windows.txt", 0, 0x0014, false},
    {"docs/plain.txt", 0100644, 0x031E, false},
};

std::string packageWithPrograms(const fs::path& file) {
    test::ZipLayout layout = test::testPackage();
    for (const auto& s : kShipped) {
        test::ZipEntrySpec entry = test::zipFile(s.path, "#!/bin/sh\necho ran\n");
        entry.externalAttributes = s.unixMode << 16;
        entry.versionMadeBy = s.versionMadeBy;
        layout.entries.push_back(entry);
    }
    test::writeZip(file, layout);
    return file.string();
}

TEST(StoreModes, UnderAnyMaskInstallRepairAndSettingsLeaveOnlyTheProgramsOwnModes) {
    const mode_t folder = platform::kOwnFolderMode & ~platform::startUmask();
    const mode_t file = platform::kOwnFileMode & ~platform::startUmask();
    const mode_t program = platform::kOwnProgramMode & ~platform::startUmask();
    for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        test::TempDir dir;
        const std::string store = normalizePath((dir.path() / "store").string());
        const std::string package = packageWithPrograms(dir.path() / "tools.orvaneplugin");
        test::ScopedUmask plugins(mask);

        const StoreResult installed = installPluginPackageAt(store, package);
        ASSERT_TRUE(installed.ok) << installed.message;
        const fs::path revision = installed.path;
        const auto check = [&] {
            // Nothing of the store is more than the program's own modes allow.
            EXPECT_EQ(test::modesBeyond(store, 0755 & ~platform::startUmask()), std::vector<std::string>{});
            for (const fs::path& p : {fs::path(store), fs::path(store) / "staging", revision.parent_path(), revision,
                                      revision / "bin" / "linux", revision / "docs"})
                EXPECT_EQ(modeOf(p), folder) << p;
            for (const auto& s : kShipped) EXPECT_EQ(modeOf(revision / s.path), s.program ? program : file) << s.path;
            EXPECT_EQ(modeOf(revision / "manifest.json"), file);
            EXPECT_EQ(modeOf(revision / "archive.orvaneplugin"), file);
            EXPECT_EQ(modeOf(fs::path(store) / "state.json"), file);
        };
        check();

        // A repair puts the same modes back: the tool lost its execute bit and its bytes.
        fs::permissions(revision / "bin/linux/vendor-tool", fs::perms::owner_read | fs::perms::owner_write);
        test::writeBytes(revision / "bin/linux/vendor-tool", "#!/bin/sh\necho changed\n");
        const StoreResult repaired = installPluginPackageAt(store, package);
        ASSERT_TRUE(repaired.ok) << repaired.message;
        EXPECT_EQ(repaired.message.rfind("Plugin repaired: ", 0), 0u) << repaired.message;
        check();

        // The settings file beside the store.
        test::ScopedSettingsFile settings((fs::path(store) / "settings.json").string());
        std::string error;
        ASSERT_TRUE(saveSettingValue({"com.example.laser", "", "scale"}, "0.75", &error)) << error;
        EXPECT_EQ(modeOf(fs::path(store) / "settings.json"), file);
        EXPECT_EQ(test::modesBeyond(store, 0755 & ~platform::startUmask()), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace orvane::plugin
