// The AVB runtime: interfaces and banks, the rate rule, selections, Half X/Y,
// and obtaining and releasing bank controllers through the family's manager.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "drivers/avb/avb_manager.hpp"
#include "drivers/avb/avb_registration.hpp"
#include "drivers/avb/avb_runtime.hpp"
#include "drivers/avb/tests/avb_test_fixture.hpp"

using namespace orvane::avb;
using orvane::test::fakeAudioDevice;

namespace {

using Selections = std::vector<AvbInterfaceSelection>;
using Ids = std::vector<std::string>;

class AvbRuntimeTest : public orvane::test::AvbRuntimeFixture {
protected:
    // Joins id and display name into one string per bank, so a single comparison covers both texts
    // and the order of the list.
    static std::vector<std::string> bankIds(const std::vector<AvbControllerInfo>& banks) {
        std::vector<std::string> ids;
        ids.reserve(banks.size());
        for (const auto& b : banks) ids.push_back(b.id + " " + b.displayName);
        return ids;
    }

    // The bank description of a listed bank.
    static AvbControllerInfo bank(const std::string& id) {
        // Searches only what listBanks gives, so the interface must be present and selected first.
        // A miss records a test failure and returns an empty description, letting the test run on
        // to its own checks.
        for (auto& b : listBanks()) {
            if (b.id == id) return b;
        }
        ADD_FAILURE() << "no bank " << id;
        return {};
    }

    // Goes through the manager as a caller would, starting from the listed description. The result
    // is null both when the manager refuses and when it returns another controller type, so tests
    // read null as not obtained.
    std::shared_ptr<AvbController> obtain(AvbManager& manager, const std::string& id) {
        return std::dynamic_pointer_cast<AvbController>(manager.getController(bank(id)));
    }
};

TEST_F(AvbRuntimeTest, InterfacesWithEightChannelsOrMoreGiveOneBankPerEight) {
    // Seven channels are too few for a bank and an empty id cannot be selected, so both devices
    // drop out. The two named Desk exercise the tie on names, and 20 channels leave four over
    // after two banks.
    host_->setDevices({fakeAudioDevice("seven", "Seven", 7, 48000), fakeAudioDevice("", "No Id", 8, 48000),
                       fakeAudioDevice("z1", "Desk", 8, 48000), fakeAudioDevice("a2", "Desk", 20, 44100),
                       fakeAudioDevice("m", "Alpha", 16, 0, {96000, 44100})});
    std::vector<std::string> listed;
    for (const auto& i : listAudioInterfaces()) listed.push_back(i.id);
    EXPECT_EQ(listed, (Ids{"m", "a2", "z1"})) << "by name, ties by id";
    EXPECT_TRUE(listBanks().empty()) << "nothing selected";

    // Selected in a different order from the expected list, to show that banks follow the sorted
    // interfaces and not the selections.
    setSelectedInterfaces({{"z1", 48000}, {"a2", 44100}, {"m", 96000}});
    const auto banks = listBanks();
    // The id counts channels from 0 and the display name from 1, so the bank at ch-8 reads 9-16.
    EXPECT_EQ(bankIds(banks), (Ids{"m::ch-0 Alpha 1-8", "m::ch-8 Alpha 9-16", "a2::ch-0 Desk 1-8", "a2::ch-8 Desk 9-16",
                                   "z1::ch-0 Desk 1-8"}));
    const auto& alpha = banks[1];
    EXPECT_EQ(alpha.controllerType, "AVB");
    EXPECT_EQ(alpha.deviceId, "m");
    EXPECT_EQ(alpha.firstChannel, 8u);
    EXPECT_EQ(alpha.channelCount, 8u);
    // The range is the smallest and largest supported rate whatever their order: the device lists
    // 96000 before 44100 and has no default.
    EXPECT_EQ(alpha.rates.minRate, 44100u);
    EXPECT_EQ(alpha.rates.maxRate, 96000u);
    EXPECT_EQ(alpha.maxPointRate, 96000);
    EXPECT_EQ(banks[2].rates.minRate, 44100u) << "no supported list: both are the default";
    EXPECT_EQ(banks[2].rates.maxRate, 44100u);
    EXPECT_EQ(banks[2].maxPointRate, 44100);

    AvbManager manager;
    EXPECT_EQ(manager.typeName(), "AVB");
    // Two banks each from m and a2 and one from z1 make five. Removing m takes its two away
    // although its selection remains.
    EXPECT_EQ(manager.discover().size(), 5u);
    host_->removeDevice("m");
    EXPECT_EQ(manager.discover().size(), 3u) << "the device list is asked afresh";
}

TEST(AvbRateRule, PicksTheRateAPresentInterfaceRuns) {
    struct Case {
        std::uint32_t requested, defaultRate;
        std::vector<std::uint32_t> supported;
        std::uint32_t expected;
    };
    const std::vector<Case> cases = {
        {0, 48000, {}, 48000},                  // not chosen: the default
        {44100, 0, {48000, 96000}, 48000},      // not supported, no default: the first listed
        {44100, 48000, {48000, 96000}, 48000},  // not supported: the default
        {96000, 48000, {48000, 96000}, 96000},  // supported: kept
        {12345, 0, {}, 12345},                  // any rate goes with an empty list
        {0, 0, {}, 0},                          // nothing usable
    };
    for (const auto& c : cases) {
        // A requested rate is kept if the list contains it or the list is empty. Otherwise the
        // default applies, and without a default the first listed rate. For example, 44100 against
        // {48000, 96000} with default 0 gives 48000, and 0 comes out only when there is neither
        // default nor list.
        AvbInterface device{"d", "D", 8, c.defaultRate, true, c.supported};
        EXPECT_EQ(applyRateRule(c.requested, device), c.expected) << c.requested << " on default " << c.defaultRate;
    }
}

TEST_F(AvbRuntimeTest, SelectionsAreNormalisedAgainstThePresentInterfaces) {
    host_->setDevices({fakeAudioDevice("b", "B", 8, 48000, {48000, 96000}), fakeAudioDevice("c", "C", 8, 0, {44100})});
    // The rate rule needs a present device. Here c has no default, so 0 becomes its first listed
    // rate, 44100, while gone keeps 22050 because there is nothing to check it against.
    setSelectedInterfaces({{"gone", 22050}, {"b", 12345}, {"", 48000}, {"c", 0}, {"b", 96000}});
    EXPECT_EQ(selectedInterfaces(), (Selections{{"b", 96000}, {"c", 44100}, {"gone", 22050}}))
        << "later entry wins, absent keeps its rate, empty id skipped, sorted";

    // The result says whether the requested state holds. An absent interface cannot be selected,
    // but deselecting one that was never selected succeeds with nothing to do.
    EXPECT_FALSE(setInterfaceSelected("absent", true));
    EXPECT_FALSE(setInterfaceSelected("", true));
    EXPECT_TRUE(setInterfaceSelected("never", false));
    // Changing a rate needs an existing selection. The absent interface gone has one, so even 0 is
    // stored for it unchanged.
    EXPECT_FALSE(setInterfacePointRate("never", 48000));
    EXPECT_TRUE(setInterfacePointRate("gone", 0));
    // Deselecting drops the chosen 96000 with the entry, so selecting again starts from the
    // default, 48000.
    EXPECT_TRUE(setInterfaceSelected("b", false));
    EXPECT_TRUE(setInterfaceSelected("b", true));
    EXPECT_EQ(selectedInterfaces(), (Selections{{"b", 48000}, {"c", 44100}, {"gone", 0}}))
        << "a new selection starts at the default rate";

    setSelectedInterfaces({});
    EXPECT_TRUE(selectedInterfaces().empty());
}

TEST_F(AvbRuntimeTest, BanksOfOneInterfaceShareOneStreamAtTheSelectedRate) {
    host_->setDevices(
        {fakeAudioDevice("dev", "Desk", 16, 48000, {48000, 96000}), fakeAudioDevice("none", "None", 8, 0)});
    setSelectedInterfaces({{"dev", 96000}, {"none", 0}});
    // Set before any bank exists, so the bank has to pick the flag up when it is created.
    setHalfXyBank("dev::ch-8", true);
    AvbManager manager;
    // The first bank opens the stream at the selected 96000 and the second joins it, hence a
    // single open for both.
    auto first = obtain(manager, "dev::ch-0");
    auto second = obtain(manager, "dev::ch-8");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(host_->opens("dev"), 1);
    EXPECT_EQ(host_->runningRate("dev"), 96000u);
    EXPECT_TRUE(first->isConnected() && second->isConnected());
    EXPECT_EQ(second->pointRate(), 96000u);
    EXPECT_FALSE(first->halfXy());
    EXPECT_TRUE(second->halfXy()) << "read from the set when obtained";
    EXPECT_EQ(obtain(manager, "dev::ch-0"), first) << "a live bank is handed out again";

    // With neither a default nor a supported list the selection stays at rate 0, and a stream
    // cannot be opened at that.
    EXPECT_FALSE(obtain(manager, "none::ch-0")) << "no usable rate";
    // The id matches a live bank, so only the controller type can be the reason for the refusal.
    orvane::core::ControllerInfo foreign("EtherDream", "dev::ch-0", "x", 30000);
    EXPECT_FALSE(manager.getController(foreign));

    // Half X/Y reaches live banks at once.
    EXPECT_FALSE(setHalfXyBank("", true));
    EXPECT_TRUE(setHalfXyBank("dev::ch-0", true));
    EXPECT_TRUE(first->halfXy());
    // This replaces the whole set: ch-8 is left out and loses its flag, the empty id is dropped,
    // and zeta is kept although no such bank exists.
    setHalfXyBanks({"zeta", "", "dev::ch-0"});
    EXPECT_EQ(halfXyBanks(), (Ids{"dev::ch-0", "zeta"}));
    EXPECT_FALSE(second->halfXy());
    EXPECT_TRUE(isHalfXyBank("zeta"));
    EXPECT_FALSE(isHalfXyBank(""));

    // A new rate reopens the stream for all banks.
    EXPECT_TRUE(setInterfacePointRate("dev", 48000));
    // The banks were not obtained again; the reopened stream gave the same objects the new rate.
    EXPECT_EQ(host_->runningRate("dev"), 48000u);
    EXPECT_EQ(first->pointRate(), 48000u);
    EXPECT_TRUE(second->isConnected());
}

TEST_F(AvbRuntimeTest, DeselectingClosesTheStreamAndSelectingAgainReattachesTheSameBank) {
    host_->setDevices({fakeAudioDevice("dev", "Desk", 16, 48000)});
    setSelectedInterfaces({{"dev", 48000}});
    AvbManager manager;
    // The test keeps this reference throughout, so the bank outlives its stream and must be found
    // again instead of being replaced by a second object for the same id.
    auto held = obtain(manager, "dev::ch-0");
    ASSERT_TRUE(held);
    ASSERT_TRUE(setInterfaceSelected("dev", false));
    EXPECT_FALSE(host_->running("dev"));
    EXPECT_FALSE(held->isConnected());

    ASSERT_TRUE(setInterfaceSelected("dev", true));
    EXPECT_EQ(obtain(manager, "dev::ch-0"), held);
    EXPECT_TRUE(host_->running("dev"));
    // Two opens in total: the first obtain and the one after the interface was selected again.
    EXPECT_EQ(host_->opens("dev"), 2);
    EXPECT_TRUE(held->isConnected());

    // The stream is running, so the interface is deselected to close it; only then does a later
    // obtain meet the failing open. Selecting succeeds regardless, as it does not report on the
    // stream.
    host_->setOpenFails("dev", true);
    ASSERT_TRUE(setInterfaceSelected("dev", false));
    ASSERT_TRUE(setInterfaceSelected("dev", true));
    EXPECT_FALSE(obtain(manager, "dev::ch-8")) << "the stream cannot be opened";
    host_->removeDevice("dev");
    // The description is built by hand because the bank helper searches the current list and would
    // record a failure for a removed device.
    EXPECT_FALSE(manager.getController(AvbControllerInfo(AvbInterface{"dev", "Desk", 16, 48000, false, {}}, 0, {})))
        << "the device is gone";
}

TEST_F(AvbRuntimeTest, ReleasingTheLastBankClosesTheStreamAndShutdownKeepsTheSettings) {
    host_->setDevices({fakeAudioDevice("dev", "Desk", 16, 48000), fakeAudioDevice("two", "Two", 8, 44100)});
    setSelectedInterfaces({{"dev", 48000}, {"two", 44100}});
    AvbManager manager;
    EXPECT_FALSE(manager.releaseController("dev::ch-0")) << "never obtained";
    EXPECT_FALSE(manager.releaseController(""));
    auto a = obtain(manager, "dev::ch-0");
    auto b = obtain(manager, "dev::ch-8");
    auto c = obtain(manager, "two::ch-0");
    ASSERT_TRUE(a && b && c);

    // Releasing disconnects the bank even though the test still holds a pointer to it. The stream
    // stays up because the other bank on the device has not been released.
    EXPECT_TRUE(manager.releaseController("dev::ch-0"));
    EXPECT_FALSE(a->isConnected());
    EXPECT_TRUE(host_->running("dev")) << "one bank is still live";
    EXPECT_TRUE(manager.releaseController("dev::ch-8"));
    // Here b is still held as well, so it is the release of the last bank, not the end of its
    // object, that closes the stream.
    EXPECT_FALSE(host_->running("dev"));
    EXPECT_FALSE(manager.releaseController("dev::ch-8")) << "already released";

    b.reset();
    // Only c is still obtained at this point. Shutdown has to disconnect it and close its stream
    // without a release first, although the test keeps the object.
    manager.shutdown();
    EXPECT_FALSE(host_->running("two"));
    EXPECT_FALSE(c->isConnected());
    // A repeated shutdown finds nothing left to close and must do no harm.
    manager.shutdown();
    // Selections belong to the runtime, not to the manager, so both are still there for a later
    // manager to use.
    EXPECT_EQ(selectedInterfaces().size(), 2u);
}

TEST(AvbRegistration, NamesTheBuiltInFamily) {
    const auto r = avbRegistration();
    EXPECT_EQ(r.typeId, "orvane.builtin.avb");
    EXPECT_EQ(r.controllerType, "AVB");
    EXPECT_EQ(r.displayName, "AVB");
    EXPECT_EQ(r.description, "Audio interface backed AVB controller outputs.");
    EXPECT_TRUE(r.isDefault);
    ASSERT_TRUE(r.factory);
}

TEST(AvbNullHost, ListsNoDevicesAndOpensNothing) {
    // Holds only in a build whose createAudioHost returns a host without devices; with a working
    // audio backend the list would depend on the machine.
    const auto host = detail::createAudioHost();
    EXPECT_TRUE(host->listOutputDevices().empty());
    EXPECT_FALSE(host->open(fakeAudioDevice("d", "D", 8, 48000), 48000, {}));
}

}  // namespace
