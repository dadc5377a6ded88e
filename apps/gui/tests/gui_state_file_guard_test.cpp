// A state file that exists but cannot be used is the user's: reported with
// its path and reason, never written over, while the program runs on the
// defaults in memory. One table over every file the GUI keeps.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/gui/gui_state.hpp"
#include "apps/gui/item_rects.hpp"
#include "core/log.hpp"
#include "drivers/avb/avb_settings.hpp"
#include "gui_fixture.hpp"
#include "test_support/avb/fake_audio_host.hpp"
#include "test_support/file_rights.hpp"

using namespace orvane::gui;
using orvane::gui::test::GuiFrames;
using orvane::gui::test::slurp;
namespace fs = std::filesystem;

namespace {

const auto gAudio = orvane::test::installFakeAudioHost();

// What a file is, to tell that it was left exactly as it was.
struct FileShape {
    fs::file_type type;
    std::uintmax_t size = 0;
    std::string bytes;
    fs::perms perms;
    bool operator==(const FileShape&) const = default;
};

FileShape shapeOf(const fs::path& path) {
    FileShape shape{fs::symlink_status(path).type(), 0, {}, fs::symlink_status(path).permissions()};
    if (shape.type == fs::file_type::regular) {
        shape.size = fs::file_size(path);
        shape.bytes.resize(shape.size);
        std::ifstream(path, std::ios::binary).read(shape.bytes.data(), static_cast<std::streamsize>(shape.size));
    }
    return shape;
}

struct Row {
    const char* name;
    // Puts the bad file in place; `limit` is the reader's size bound.
    std::function<void(const fs::path&, std::uintmax_t limit)> make;
    // The reason named in the messages; "%" stands for the size bound.
    std::string reason;
    bool avbOnly = false;
    bool modeBitsBind = false;
    // The AVB settings file reads it but refuses its second line.
    bool avbLineRefused = false;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

const std::vector<Row>& rows() {
    static const std::vector<Row> r = {
        {"unreadable",
         [](const fs::path& p, std::uintmax_t) {
             writeText(p, "# kept\na1\n");
             fs::permissions(p, fs::perms::none);
         },
         "Permission denied", false, true},
        {"too large",
         [](const fs::path& p, std::uintmax_t limit) {
             writeText(p, "# kept\n");
             fs::resize_file(p, limit + 1);
         },
         "larger than % bytes"},
        {"a folder",
         [](const fs::path& p, std::uintmax_t) {
             fs::create_directory(p);
             writeText(p / "inside", "x");
         },
         "a folder, not a regular file"},
        {"a FIFO", [](const fs::path& p, std::uintmax_t) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
         "a FIFO, not a regular file"},
        {"not text",
         [](const fs::path& p, std::uintmax_t) {
             static const char kDamaged[] = "# kept\na1\0\x1b[2J\tidn\n";
             writeText(p, std::string(kDamaged, sizeof kDamaged - 1));
         },
         "not a text file (byte 0x00 at offset 9)", false, false, true},
        {"invalid", [](const fs::path& p, std::uintmax_t) { writeText(p, "# kept\ndevice \"desk\" 0\x01\n"); },
         "invalid", true, false, true},
    };
    return r;
}

class StateFileGuard : public GuiFrames, public ::testing::WithParamInterface<Row> {
protected:
    StateFileGuard() {
        orvane::log::setSinks([](std::string_view) {},
                              [this](std::string_view line) {
                                  std::lock_guard lock(mutex_);
                                  errors_.emplace_back(line);
                              });
        gAudio->reset();
        gAudio->setDevices({orvane::test::fakeAudioDevice("desk", "Desk", 8, 48000)});
        orvane::avb::setSelectedInterfaces({});
        for (const auto& p : allFiles()) fs::remove_all(p);
    }
    ~StateFileGuard() override {
        orvane::log::resetSinks();
        for (const auto& p : allFiles()) fs::remove_all(p);
    }

    static std::vector<fs::path> guiFiles() {
        return {enabledControllersFilePath(), disabledTypesFilePath(), defaultHostFilePath(), routesFilePath()};
    }
    static std::vector<fs::path> allFiles() {
        auto files = guiFiles();
        files.push_back(orvane::avb::avbSettingsPath());
        return files;
    }
    bool logged(const std::string& line) {
        std::lock_guard lock(mutex_);
        for (const auto& e : errors_) {
            if (e == line + "\n") return true;
        }
        return false;
    }
    std::string errors() {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& e : errors_) all += e;
        return all;
    }

    std::mutex mutex_;
    std::vector<std::string> errors_;
};

std::string withLimit(std::string reason, std::uintmax_t limit) {
    const auto at = reason.find('%');
    if (at != std::string::npos) reason.replace(at, 1, std::to_string(limit));
    return reason;
}

}  // namespace

// Every file is bad at once; the program starts on its defaults, a unit is
// switched on, discovery is applied, a default host and a route are chosen and
// the AVB setup is touched. Each file stays as it was, and says why.
TEST_P(StateFileGuard, AFileThatCannotBeUsedIsReportedAndLeftAsItIs) {
    const Row& c = GetParam();
    constexpr std::uintmax_t kGuiLimit = 16u * 1024u * 1024u;
    constexpr std::uintmax_t kAvbLimit = 1024u * 1024u;
    if (!c.avbOnly) {
        for (const auto& p : guiFiles()) c.make(p, kGuiLimit);
    }
    c.make(orvane::avb::avbSettingsPath(), kAvbLimit);
    std::vector<FileShape> before;
    for (const auto& p : allFiles()) before.push_back(shapeOf(p));

    {
        std::optional<orvane::test::ModeBitsBind> bind;
        if (c.modeBitsBind) {
            bind.emplace();
            const int fd = ::open(enabledControllersFilePath().c_str(), O_RDONLY);
            ASSERT_LT(fd, 0) << "the row needs a file that cannot be opened";
            ASSERT_EQ(errno, EACCES);
        }
        gui_->avbSetup = AvbSetupState{};
        loadAvbSetup(gui_->avbSetup);
        loadGuiChoices(*gui_);
        // The defaults in memory: nothing enabled or routed, the default host,
        // and IDN off as a fresh install has it.
        EXPECT_TRUE(gui_->enabledControllerIds.empty());
        EXPECT_TRUE(gui_->hostRoutes.empty());
        EXPECT_EQ(gui_->editedDisabledTypes, orvane_link::LinkOptions{}.disabledControllerTypes);
        EXPECT_EQ(gui_->editedDisabledTypes.count("IDN"), 1u);
        gui_->options.virtualControllerId = "gui-first";

        scanTask(*gui_);
        ASSERT_TRUE(framesUntil([&] { return !gui_->scanBusy && gui_->snapshot.hasScanResults; }));
        frame();
        click(row("a1").powerCentre());  // toggle
        EXPECT_EQ(gui_->enabledControllerIds, (IdSet{"a1"}));
        ASSERT_TRUE(framesUntil([&] { return !gui_->anyTaskRunning() && link("a1") != nullptr; }))
            << "the program runs on its choices in memory";
        applyDiscoverySettings(*gui_);  // apply
        saveDefaultHost("gui-second");
        gui_->hostRoutes["a1"] = "gui-second";
        saveHostRoutes(gui_->hostRoutes);
        ASSERT_TRUE(framesUntil([&] { return !gui_->anyTaskRunning(); }));

        gui_->avbSetupOpen = true;
        frame();
        const auto desk = itemRect("avb-interface:desk");
        ASSERT_TRUE(desk);
        click(desk->centre());
        EXPECT_TRUE(orvane::avb::selectedInterfaces().empty()) << "no change while the file is held";
        const auto reload = itemRect("avb-reload");
        ASSERT_TRUE(reload) << "a reload is offered, not a save";
        EXPECT_FALSE(itemRect("avb-retry-save"));
        click(reload->centre());
        EXPECT_TRUE(gui_->avbSetup.loadFailed);
    }

    std::vector<FileShape> after;
    for (const auto& p : allFiles()) after.push_back(shapeOf(p));
    for (std::size_t k = c.avbOnly ? before.size() - 1 : 0; k < before.size(); ++k) {
        EXPECT_TRUE(before[k] == after[k]) << allFiles()[k] << " changed";
    }

    // The main window names each file, what is wrong and what to do, after
    // the scans that cleared the recent messages.
    const std::string shown = imgui_.frameText([&] { drawGuiFrame(*gui_); });
    for (const auto& p : guiFiles()) {
        const std::string notice = p.filename().string() + " cannot be used (" + withLimit(c.reason, kGuiLimit) +
                                   "): choices are not saved to it. Fix or remove " + p.string() + ", then restart.";
        EXPECT_EQ(shown.find(notice) != std::string::npos, !c.avbOnly) << notice << " in\n" << shown;
    }

    if (!c.avbOnly) {
        const std::string reason = withLimit(c.reason, kGuiLimit);
        for (const auto& p : guiFiles()) {
            SCOPED_TRACE(p.string());
            EXPECT_TRUE(logged("[GuiState] Cannot read " + p.string() + ": " + reason +
                               "; the defaults are used and the file is left as it is until it is fixed or removed"))
                << errors();
            EXPECT_TRUE(logged("[GuiState] Not saving " + p.string() + ": it could not be read (" + reason +
                               "); fix it and restart, or remove it"))
                << errors();
        }
    }
    const std::string avb = orvane::avb::avbSettingsPath().string();
    EXPECT_EQ(gui_->avbSetup.errorText,
              c.avbLineRefused ? "Invalid AVB setting on line 2 of " + avb + "."
                               : "Cannot open AVB settings: " + avb + ": " + withLimit(c.reason, kAvbLimit));

    // Removed by the user: the next save writes the choice anew.
    for (const auto& p : allFiles()) fs::remove_all(p);
    EXPECT_EQ(gui_->enabledControllerIds, (IdSet{"a1"}));
    saveEnabledControllers(gui_->enabledControllerIds);
    EXPECT_EQ(slurp(enabledControllersFilePath()), "a1\n") << errors();
}

INSTANTIATE_TEST_SUITE_P(Rows, StateFileGuard, ::testing::ValuesIn(rows()), [](const auto& testInfo) {
    std::string name = testInfo.param.name;
    for (auto& c : name) {
        if (c == ' ') c = '_';
    }
    return name;
});
