// The native plugin interface seen from the host: the table check (on tables
// allocated at exactly their declared size, so a sanitizer build catches any
// read past them), point conversion, status words, descriptor copies and the
// host callbacks. The record layouts are checked by the header at compile time.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "plugin/plugin_api.hpp"
#include "plugin/setting_definitions.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/plugin/fake_plugin.hpp"

// Calls the host side of the plugin interface with tables and records built in memory and compares
// exact results. For validation a FakePlugin supplies a good table; a case changes a copy of it,
// or the setting definitions behind it, and hands it to validatePluginApi through an ExactTable.
// The fake has to stay alive meanwhile, since the table's definition callbacks answer from it.
// Another test takes the table of a plugin written in C from discovery to sent points and reads
// the counter declared here. The remaining tests need no plugin.
extern "C" std::uint64_t c_plugin_points_received(void);

namespace orvane::plugin {
namespace {

using test::FakePlugin;
using test::FakePluginOptions;

// A copy of a table in a heap block of exactly `size` bytes.
class ExactTable {
public:
    // Zeroing comes first so that bytes past the known table, as in the 256-byte case, read as
    // empty. The size is written last, because copying the source would overwrite it with the
    // source's own. It must at least reach the end of struct_size, or that last write leaves the
    // block.
    ExactTable(const orvane_plugin_api& source, std::uint32_t size) : bytes_(new unsigned char[size]) {
        std::memset(bytes_.get(), 0, size);
        std::memcpy(bytes_.get(), &source, std::min<std::size_t>(size, sizeof(source)));
        std::memcpy(bytes_.get() + offsetof(orvane_plugin_api, struct_size), &size, sizeof(size));
    }
    // The pointer is valid while this object lives, and slots past the size lie outside the block.
    // The cast works because new aligns an unsigned char array for any ordinary object that fits
    // in it.
    const orvane_plugin_api* get() const { return reinterpret_cast<const orvane_plugin_api*>(bytes_.get()); }

private:
    std::unique_ptr<unsigned char[]> bytes_;
};

const orvane_setting_def kPluginSetting{88, "gain", "Gain", nullptr, ORVANE_SETTING_INTEGER, "1"};
const orvane_setting_def kControllerSetting{88, "mode", "Mode", nullptr, ORVANE_SETTING_STRING, "x"};
int gPropertyTable = 0;
void readPropertyStub() {}
orvane_status sendStub(void*, const orvane_plugin_point*, std::uint64_t) { return 0; }

struct ValidationCase {
    const char* name;
    std::uint32_t size;  // bytes allocated and declared
    // Gets the table copy for changes to slots and the fake for setting definitions, which the
    // table reaches only through its callbacks.
    std::function<void(orvane_plugin_api&, FakePlugin&)> change;
    // Empty when the table is to be accepted.
    std::string expected;
};

TEST(ValidatePluginApi, EveryCheckWithItsMessage) {
    // Sizes decide which tail slots exist: 160 is the required part and 159 is one byte short of
    // it, 168 adds the setting count, 176 the setting definition, 184 the plugin setter and 192
    // the controller setter. So at 176 a plugin with a setting is refused for want of a setter,
    // although the source table holds one.
    const std::vector<ValidationCase> cases = {
        {"step 2 abi", 192, [](auto& t, auto&) { t.abi_version = 2; }, "ABI version mismatch (plugin=2, host=1)"},
        {"step 3 size", 159, [](auto&, auto&) {}, "API table is smaller than the required transport interface"},
        {"step 4 id null", 192, [](auto& t, auto&) { t.plugin_id = nullptr; }, "missing plugin_id"},
        {"step 4 id empty", 192, [](auto& t, auto&) { t.plugin_id = ""; }, "missing plugin_id"},
        {"step 5", 192, [](auto& t, auto&) { t.plugin_version = ""; }, "missing plugin_version"},
        {"step 6", 192, [](auto& t, auto&) { t.controller_type = nullptr; }, "missing controller_type"},
        {"step 7", 192, [](auto& t, auto&) { t.display_name = ""; }, "missing display_name"},
        {"step 8", 192, [](auto& t, auto&) { t.discover = nullptr; }, "missing discover()"},
        {"step 9", 192, [](auto& t, auto&) { t.connect_controller = nullptr; }, "missing connect_controller()"},
        {"step 10", 192, [](auto& t, auto&) { t.destroy_controller = nullptr; }, "missing destroy_controller()"},
        {"step 11 send_frame alone", 192, [](auto& t, auto&) { t.send_frame = &sendStub; },
         "must provide both get_frame_requirements() and send_frame()"},
        {"step 11 requirements alone", 192,
         [](auto& t, auto&) { t.get_frame_requirements = [](void*, orvane_frame_requirements*) { return 0; }; },
         "must provide both get_frame_requirements() and send_frame()"},
        {"step 12", 192, [](auto& t, auto&) { t.send_points = nullptr; },
         "missing send_points() or get_frame_requirements()+send_frame()"},
        {"step 13", 192, [](auto& t, auto&) { t.property_count = 3; }, "declared properties without a property table"},
        {"step 14", 192,
         [](auto& t, auto&) {
             t.property_count = 3;
             t.property_table = &gPropertyTable;
         },
         "declared properties without read_property()"},
        {"step 15 count alone by size", 168, [](auto&, auto&) {}, "settings must provide both definition callbacks"},
        {"step 15 definition null", 192, [](auto& t, auto&) { t.get_setting_definition = nullptr; },
         "settings must provide both definition callbacks"},
        {"step 16", 192, [](auto&, auto& f) { f.setSettingDefinitions(0, {std::nullopt}); },
         "invalid plugin settings: setting definition 0 is missing or too small"},
        {"step 17", 192,
         [](auto&, auto& f) {
             // A copy, because the shared constant serves other rows too. Index 1 is the
             // controller scope, 0 the plugin's.
             orvane_setting_def noDefault = kControllerSetting;
             noDefault.default_value = nullptr;
             f.setSettingDefinitions(1, {noDefault});
         },
         "invalid controller settings: setting definition 0 has no default value"},
        {"step 18 setter null", 184,
         [](auto& t, auto& f) {
             // A size of 184 includes this slot, so this row tests a null setter and the next one
             // a setter that the size leaves out.
             t.set_plugin_setting = nullptr;
             orvane_setting_def second = kPluginSetting;
             second.key = "gain2";
             f.setSettingDefinitions(0, {kPluginSetting, second});
         },
         "declared plugin settings without set_plugin_setting()"},
        {"step 18 setter beyond size", 176, [](auto&, auto& f) { f.setSettingDefinitions(0, {kPluginSetting}); },
         "declared plugin settings without set_plugin_setting()"},
        {"step 19", 192,
         [](auto& t, auto& f) {
             t.set_controller_setting = nullptr;
             f.setSettingDefinitions(1, {kControllerSetting});
         },
         "declared controller settings without set_controller_setting()"},
        // Tables that pass.
        {"full table", 192, [](auto&, auto&) {}, ""},
        {"no tail slots", 160, [](auto&, auto&) {}, ""},
        {"larger than known", 256, [](auto&, auto& f) { f.setSettingDefinitions(0, {kPluginSetting}); }, ""},
        {"properties present", 192,
         [](auto& t, auto&) {
             t.property_count = 3;
             t.property_table = &gPropertyTable;
             t.read_property = &readPropertyStub;
         },
         ""},
        {"points and frames", 192,
         [](auto& t, auto&) {
             // Offering both transports is allowed; step 12 asks for at least one.
             t.send_frame = &sendStub;
             t.get_frame_requirements = [](void*, orvane_frame_requirements*) { return 0; };
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlugin fake;
        // A copy, so edits to slots leave the fake's own table alone. The edit has to come before
        // ExactTable is built, which takes the bytes as they are at that moment.
        orvane_plugin_api table = *fake.api();
        c.change(table, fake);
        const ExactTable exact(table, c.size);
        EXPECT_EQ(validatePluginApi(exact.get()), c.expected);
        // Validation calls no slot but the two definition slots.
        EXPECT_TRUE(fake.calls().empty());
    }
    EXPECT_EQ(validatePluginApi(nullptr), "returned a null API table");
}

TEST(ValidatePluginApi, NeverReadsSlotsPastItsSize) {
    // Bytes 160..191 hold pointers that would fault if called; at size 160
    // they do not exist, so the table has no settings.
    FakePlugin fake;
    // A missing definition is refused in step 16, so acceptance below proves that the definition
    // slots were not consulted.
    fake.setSettingDefinitions(0, {std::nullopt});
    orvane_plugin_api table = *fake.api();
    // The memory still holds the whole table and only the declared size shrinks; the slot lookups
    // then give null for what lies beyond it.
    table.struct_size = 160;
    EXPECT_EQ(validatePluginApi(&table), "");
    EXPECT_EQ(settingCountSlot(&table), nullptr);
    EXPECT_TRUE(readSettingDefinitions(&table, SettingScope::Plugin).empty());
    table.struct_size = 176;  // both definition slots, no setters
    EXPECT_NE(settingDefinitionSlot(&table), nullptr);
    EXPECT_EQ(pluginSettingSlot(&table), nullptr);
    EXPECT_EQ(controllerSettingSlot(&table), nullptr);
}

TEST(PluginApi, CTranslationUnitTableIsUsable) {
    const orvane_plugin_api* table = orvane_plugin_get_api();
    ASSERT_EQ(validatePluginApi(table), "");
    EXPECT_FALSE(usesFrameTransport(table));
    std::string error;
    const auto defs = readSettingDefinitions(table, SettingScope::Controller, &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_EQ(defs[0].type, SettingType::Enum);
    EXPECT_EQ(defs[0].defaultValue, "safe");

    std::vector<orvane_controller_desc> found;
    table->discover(nullptr, &collectControllerDesc, &found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(descriptorText(found[0].id, sizeof(found[0].id)), "c-device-1");
    void* handle = table->connect_controller(nullptr, &found[0], nullptr);
    std::vector<orvane_plugin_point> points;
    toPluginPoints(std::vector<core::LaserPoint>(7), points);
    const auto before = c_plugin_points_received();  // the count lives as long as the process
    EXPECT_EQ(table->send_points(handle, points.data(), points.size()), ORVANE_STATUS_OK);
    EXPECT_EQ(c_plugin_points_received() - before, 7u);
}

TEST(PluginPoints, ClampScaleAndZeroNonFiniteValues) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        core::LaserPoint in;
        orvane_plugin_point out;
    };
    // The first two values are clamped to -1..1 and scaled by 32767, the others to 0..1 and by
    // 65535, with fractions cut off towards zero: 2.0 gives 32767, and 0.5 gives 16383.5 and so
    // 16383. Infinity is not clamped to a limit but becomes 0, like NaN.
    const Case cases[] = {
        {{2.0f, -3.0f, 1.5f, -0.25f, kNaN, 0, 0, 0}, {32767, -32767, 65535, 0, 0, 0, 0, 0}},
        {{1.0f, -1.0f, 1.0f, 0.5f, 0, 1.0f, 0.5f, 1.0f}, {32767, -32767, 65535, 32767, 0, 65535, 32767, 65535}},
        {{0.5f, -0.5f, 0, 0, 0, 0, 0, 0}, {16383, -16383, 0, 0, 0, 0, 0, 0}},
        {{kNaN, kInf, kInf, -kInf, 0.25f, 0, 0, 0}, {0, 0, 0, 0, 16383, 0, 0, 0}},
    };
    std::vector<core::LaserPoint> in;
    for (const auto& c : cases) in.push_back(c.in);
    // Starts with 99 leftover points, to show that the conversion resizes the output and keeps
    // nothing from before.
    std::vector<orvane_plugin_point> out(99);
    toPluginPoints(in, out);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t k = 0; k < in.size(); ++k) {
        SCOPED_TRACE(k);
        // Compares all the bytes, so the fields that the failure text does not print are checked
        // as well.
        EXPECT_EQ(std::memcmp(&out[k], &cases[k].out, sizeof(orvane_plugin_point)), 0)
            << out[k].x << " " << out[k].y << " " << out[k].r << " " << out[k].g << " " << out[k].b;
    }
}

TEST(PluginStatus, CodeWordsAndTexts) {
    struct Case {
        std::int32_t status;
        const char* code;
        const char* text;
    };
    // The code is one word joined by underscores and the text is for reading, so they differ from
    // 5 on. Values outside 0 to 6, here 7 and -1, come out as unknown.
    const Case cases[] = {{0, "ok", "ok"},
                          {1, "disconnected", "disconnected"},
                          {2, "timeout", "timeout"},
                          {3, "busy", "busy"},
                          {4, "protocol", "protocol"},
                          {5, "invalid_argument", "invalid argument"},
                          {6, "internal", "internal error"},
                          {7, "unknown", "unknown error"},
                          {-1, "unknown", "unknown error"}};
    for (const auto& c : cases) {
        EXPECT_EQ(pluginStatusCode(c.status), c.code) << c.status;
        EXPECT_EQ(pluginStatusText(c.status), c.text) << c.status;
    }
}

TEST(ControllerDescriptor, HostCopyEndsTextsAndBoundsData) {
    orvane_controller_desc reported;
    // Leaves every text without a terminator. The fields set below must come after this fill,
    // which would overwrite them.
    std::memset(&reported, 'A', sizeof(reported));
    reported.plugin_data_size = 1000;
    reported.availability = 7;
    reported.port = 7255;
    std::vector<orvane_controller_desc> found;
    collectControllerDesc(&found, &reported);
    collectControllerDesc(nullptr, &reported);
    collectControllerDesc(&found, nullptr);
    ASSERT_EQ(found.size(), 1u);
    const auto& copy = found[0];
    // An id with no end in its array reads as its first 127 bytes, as the
    // interface promises (two that share them are one id to the discovery).
    EXPECT_EQ(descriptorText(copy.id, sizeof(copy.id)), std::string(127, 'A'));
    EXPECT_EQ(descriptorText(copy.display_name, sizeof(copy.display_name)), std::string(255, 'A'));
    EXPECT_EQ(descriptorText(copy.host, sizeof(copy.host)), std::string(63, 'A'));
    // The reported 1000 is cut to 64, so a reader that goes by the size stays inside the copied
    // data.
    EXPECT_EQ(copy.plugin_data_size, 64u);
    EXPECT_EQ(copy.port, 7255);
    EXPECT_EQ(std::memcmp(copy.plugin_data, reported.plugin_data, sizeof(copy.plugin_data)), 0);
    // The reported 7 is none of the states 1 to 3 that pass through unchanged below, so it reads
    // as unknown.
    EXPECT_EQ(descriptorAvailability(copy), ORVANE_AVAILABILITY_UNKNOWN);
    for (int a : {1, 2, 3}) {
        orvane_controller_desc d{};
        d.availability = a;
        EXPECT_EQ(descriptorAvailability(d), a);
    }
}

TEST(HostCallbacks, LogLevelsGoToTheirSinks) {
    test::LogCapture logs;
    const orvane_host_api* host = hostApi();
    EXPECT_EQ(host->abi_version, 1u);
    EXPECT_EQ(host->struct_size, 32u);
    // Of the levels used here only 2 goes to the error sink; 0, 1 and the odd 7 go to the
    // information sink in call order. A null text writes no line.
    host->log(1, "info line");
    host->log(0, "debug line");
    host->log(7, "odd level");
    host->log(2, "error line");
    host->log(2, nullptr);
    EXPECT_EQ(logs.infoLines(), (std::vector<std::string>{"info line", "debug line", "odd level"}));
    EXPECT_EQ(logs.errorLines(), (std::vector<std::string>{"error line"}));
    // A null host controller is ignored.
    host->report_latency(nullptr, 1000);
    host->report_error(nullptr, "x.y", "z");
}

// The budgets and their counts: plugin_text_test (PluginLogBudget) and
// host_callbacks_test, each in a process of its own where a flood could
// starve other tests' lines.
TEST(HostCallbacks, PluginLogLinesAreEscaped) {
    test::LogCapture logs;
    const orvane_host_api* host = hostApi();
    // Control bytes and broken UTF-8 come out as visible escapes, so the line feed cannot start a
    // second log line that looks genuine. In the next call 0xc3 opens a two-byte character that
    // never comes, hence its escape.
    host->log(1, "a\x1b[2Jb\nforged\xff");
    host->log(2, "e\r\xc3");
    EXPECT_EQ(logs.errorLines(), std::vector<std::string>{"e\\r\\xc3"});
    EXPECT_EQ(logs.infoLines(), std::vector<std::string>{"a\\x1b[2Jb\\nforged\\xff"});
}

}  // namespace
}  // namespace orvane::plugin
