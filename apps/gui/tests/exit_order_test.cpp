// The way out: closing the window while a start is still connecting first
// cancels that start, waits for its task, and only then stops the link: no
// link and no host is left running.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "gui_fixture.hpp"

using namespace orvane::gui;
using namespace std::chrono_literals;
using orvane::gui::test::guiHosts;

TEST(GuiExit, CancelsTheRunningStartWaitsForItThenStopsTheLink) {
    orvane::test::processUserFolders();
    guiHosts();
    std::atomic<bool> starting{false};
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();

    orvane::core::ControllerTypeRegistry registry({[] { return std::vector<std::string>{}; }, [](const std::string&) {},
                                                   [] { return orvane::core::ControllerDriverChoices{}; }});
    auto journal = std::make_shared<orvane::test::CallJournal>();
    orvane::test::FakeFamilyManager::Script script;
    script.discovered = {orvane::test::FakeControllerInfo("Alpha", "a1")};
    script.onStart = [&](const orvane::test::FakeControllerInfo&) {
        starting = true;
        gate.wait();
    };
    registry.registerControllerType(orvane::test::fakeRegistration("exit.alpha", "Alpha", true, journal, script));
    orvane_link::LinkRuntime runtime(registry);
    GuiState gui(runtime);
    loadGuiChoices(gui);
    gui.options.virtualControllerId = "gui-first";
    gui.options.disabledControllerTypes.clear();
    ASSERT_TRUE(runtime.scan(gui.options));
    startLinkTask(gui, {"a1"});
    ASSERT_TRUE(orvane::test::waitUntil([&] { return starting.load(); }));

    auto exiting = std::async(std::launch::async, [&] { shutDownLink(gui); });
    // The start is cancelled first, while it still runs ...
    EXPECT_TRUE(orvane::test::waitUntil([&] { return runtime.snapshot().cancelRequested; }))
        << "the running start was not cancelled";
    // ... and the exit waits for it.
    EXPECT_EQ(exiting.wait_for(100ms), std::future_status::timeout) << "the exit did not wait for the start";
    release.set_value();
    ASSERT_EQ(exiting.wait_for(20s), std::future_status::ready);
    exiting.get();

    EXPECT_FALSE(gui.startBusy);
    EXPECT_FALSE(gui.startFuture.valid());
    EXPECT_EQ(runtime.snapshot().state, orvane_link::LinkState::Stopped);
    EXPECT_TRUE(runtime.snapshot().links.empty());
    EXPECT_EQ(guiHosts().first->running(), 0);
}
