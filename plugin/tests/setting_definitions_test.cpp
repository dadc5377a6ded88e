// Setting definitions read from a plugin's records, and the rules that decide
// whether a value text fits its definition.

#include <gtest/gtest.h>

#include <functional>

#include "plugin/setting_definitions.hpp"
#include "test_support/plugin/fake_plugin.hpp"

namespace orvane::plugin {
namespace {

// The accepted form is an optional minus and decimal digits, with the whole text used up. A plus
// sign, a space on either side or an exponent fails, and so does a number one step past either end
// of the 64-bit range.
TEST(SettingNumbers, ParseInt64) {
    struct Case {
        const char* text;
        bool ok;
        std::int64_t value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"-0", true, 0},
        {"42", true, 42},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"+5", false, 0},
        {" 5", false, 0},
        {"5 ", false, 0},
        {"1e3", false, 0},
        {"--1", false, 0},
    };
    for (const auto& c : cases) {
        // The start value 7 is one that no row expects, so a parser that returned true without
        // writing its result would fail even on "0". After a refused text v is not compared, so
        // this test promises nothing about its content then.
        std::int64_t v = 7;
        EXPECT_EQ(parseInt64(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// The rules differ from parseInt64: a leading space and an exponent are accepted here, while a
// trailing space is still refused. "1e999" is too large for a double and is refused just as "inf"
// and "nan" are.
TEST(SettingNumbers, ParseFiniteDouble) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    const Case cases[] = {
        {"1.5", true, 1.5}, {"-2", true, -2.0},  {"1e3", true, 1000.0}, {" 1.5", true, 1.5},
        {"", false, 0},     {"1.5 ", false, 0},  {"1,5", false, 0},     {"nan", false, 0},
        {"inf", false, 0},  {"1e999", false, 0}, {"abc", false, 0},
    };
    for (const auto& c : cases) {
        double v = 0;
        EXPECT_EQ(parseFiniteDouble(c.text, v), c.ok) << c.text;
        if (c.ok) {
            // Exact comparison is sound because 1.5, -2 and 1000 all have exact binary
            // representations.
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// Bounds and step are passed as text, as a definition stores them. std::nullopt means "not
// declared", which is different from an empty text: a String definition with maximum "" is refused
// below. The type is not checked here, so tests can build combinations that validation must
// reject.
SettingDefinition numeric(SettingType type, std::optional<std::string> min, std::optional<std::string> max,
                          std::optional<std::string> step = std::nullopt) {
    SettingDefinition d;
    d.type = type;
    d.key = "k";
    d.label = "K";
    d.minimum = std::move(min);
    d.maximum = std::move(max);
    d.step = std::move(step);
    return d;
}

// Bounds are inclusive: with 0 to 10, the values "0" and "10" pass while "-1" and "11" fail. The
// text has to parse before its range counts, so "2.0" gets the integer message although 2 lies
// within the bounds.
TEST(SettingValues, CheckedAgainstTheirDefinition) {
    SettingDefinition boolean;
    boolean.type = SettingType::Bool;
    SettingDefinition text;
    text.type = SettingType::String;
    SettingDefinition choice;
    choice.type = SettingType::Enum;
    // Each pair holds the stored value first and the label second. A setting value is matched
    // against the first part with case respected, so "fast" passes and the label "Fast" does not.
    choice.choices = {{"fast", "Fast"}, {"safe", "Safe"}};
    const auto integer = numeric(SettingType::Integer, "0", "10", "5");
    const auto real = numeric(SettingType::Float, "-1.5", "2.5");
    SettingDefinition unknown;
    // The cast gives a type that matches none of the named ones, to show that an unknown type is
    // reported instead of being accepted by default.
    unknown.type = static_cast<SettingType>(9);

    struct Case {
        // The rows point at the local definitions above, so these must stay alive and in place
        // while the table is in use.
        const SettingDefinition* d;
        const char* value;
        const char* error;  // "" when accepted
    };
    const Case cases[] = {
        {&boolean, "true", ""},
        {&boolean, "false", ""},
        {&boolean, "True", "expected true or false"},
        {&boolean, "1", "expected true or false"},
        {&integer, "7", ""},  // off the step, still accepted
        {&integer, "0", ""},
        {&integer, "10", ""},
        {&integer, "-1", "value is below the minimum"},
        {&integer, "11", "value is above the maximum"},
        {&integer, "2.0", "expected a base-10 integer"},
        {&real, "2.5", ""},
        {&real, "-1.6", "value is below the minimum"},
        {&real, "2.51", "value is above the maximum"},
        {&real, "1,0", "expected a finite decimal number"},
        {&text, "", ""},
        {&text, "anything at all", ""},
        {&choice, "fast", ""},
        {&choice, "Fast", "value is not one of the declared choices"},
        {&choice, "FAST", "value is not one of the declared choices"},
        {&unknown, "x", "unknown setting type"},
    };
    for (const auto& c : cases) {
        // Starting with "stale" proves that acceptance clears the error text: an untouched string
        // would not equal the "" of the accepted rows.
        std::string error = "stale";
        // The expected message also carries the expected verdict, since an empty one means that
        // the call must return true.
        EXPECT_EQ(checkSettingValue(*c.d, c.value, &error), std::string(c.error).empty()) << c.value;
        EXPECT_EQ(error, c.error) << c.value;
    }
}

// Here the definition itself is judged, with no value involved. Equal bounds are fine, a minimum
// of 6 over a maximum of 5 is not, and a step has to be greater than zero. Text that does not
// parse for the type gives the same message as a bad step.
TEST(SettingValues, BoundsAndStepsOfDefinitions) {
    struct Case {
        SettingDefinition d;
        const char* error;
    };
    // The Float row with both bounds at 0.5 and a step of 0.1 is accepted, so a step need not fit
    // between the bounds.
    const std::vector<Case> cases = {
        {numeric(SettingType::Integer, "5", "5"), ""},
        {numeric(SettingType::Integer, "1.5", std::nullopt), "integer setting has invalid bounds or step"},
        {numeric(SettingType::Integer, std::nullopt, std::nullopt, "0"), "integer setting has invalid bounds or step"},
        {numeric(SettingType::Integer, std::nullopt, std::nullopt, "-2"), "integer setting has invalid bounds or step"},
        {numeric(SettingType::Integer, "6", "5"), "integer setting minimum exceeds maximum"},
        {numeric(SettingType::Float, "0.5", "0.5", "0.1"), ""},
        {numeric(SettingType::Float, "x", std::nullopt), "floating-point setting has invalid bounds or step"},
        {numeric(SettingType::Float, std::nullopt, std::nullopt, "0"),
         "floating-point setting has invalid bounds or step"},
        {numeric(SettingType::Float, "1", "0.5"), "floating-point setting minimum exceeds maximum"},
        {numeric(SettingType::String, std::nullopt, ""), "non-numeric setting declares numeric constraints"},
        {numeric(SettingType::Bool, std::nullopt, std::nullopt, "1"),
         "non-numeric setting declares numeric constraints"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(validateSettingDefinition(c.d, &error), std::string(c.error).empty()) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

// The records hold plain pointers to these tables, so the tables live at namespace scope and
// outlast the lambdas that build the records.
const orvane_setting_choice kChoices[] = {{"a", "A"}, {"b", "B"}};
// The labels differ on purpose: a repeated value alone makes a choice a duplicate.
const orvane_setting_choice kDuplicateChoices[] = {{"a", "A"}, {"a", "Again"}};
const orvane_setting_choice kEmptyLabelChoice[] = {{"a", ""}};

// The key is used as the label too, so a null key gives a null label and a repeated key gives a
// repeated label. Members not listed are zeroed, which leaves a record without bounds, step or
// choices until a test sets them.
orvane_setting_def def(const char* key, std::int32_t type, const char* defaultValue) {
    return orvane_setting_def{88, key, key, nullptr, type, defaultValue};
}

// Reading is all or nothing: one bad record empties the result, even when the records before it
// are good. Messages name a record by its zero-based index for a bad size, a missing default or an
// unknown type, and by its key for faults in its choices, bounds or default.
TEST(SettingDefinitions, ReadFromThePluginRecords) {
    using Defs = std::vector<std::optional<orvane_setting_def>>;
    struct Case {
        const char* name;
        // Records are built on demand, when the loop below calls this function for its row.
        std::function<Defs()> defs;
        std::string error;
        std::size_t count;
    };
    // The record is taken by value and the changed copy returned, so a row can adjust a single
    // member within one expression.
    auto with = [](orvane_setting_def d, const std::function<void(orvane_setting_def&)>& change) {
        change(d);
        return d;
    };
    const std::vector<Case> cases = {
        {"none", [] { return Defs{}; }, "", 0},
        {"one of each type",
         [&] {
             // The type numbers 0 to 4 stand for Bool, Integer, Float, String and Enum in this
             // order. Enum needs a choice table to be valid, which is why its record goes through
             // the helper.
             return Defs{def("b", 0, "true"), def("i", 1, "3"), def("f", 2, "0.25"), def("s", 3, ""),
                         with(def("e", 4, "b"), [](auto& d) {
                             d.choices = kChoices;
                             d.choice_count = 2;
                         })};
         },
         "", 5},
        {"null record",
         [] {
             // The first record is valid, yet the expected count is 0 and the message names index
             // 1.
             return Defs{def("a", 3, ""), std::nullopt};
         },
         "setting definition 1 is missing or too small", 0},
        {"short record", [&] { return Defs{with(def("a", 3, ""), [](auto& d) { d.struct_size = 83; })}; },
         "setting definition 0 is missing or too small", 0},
        {"exactly 84 bytes", [&] { return Defs{with(def("a", 3, ""), [](auto& d) { d.struct_size = 84; })}; }, "", 1},
        {"no default", [] { return Defs{def("a", 3, nullptr)}; }, "setting definition 0 has no default value", 0},
        {"unknown type", [] { return Defs{def("a", 9, "")}; }, "setting 0 has an unknown type", 0},
        {"choices without table", [&] { return Defs{with(def("e", 4, "a"), [](auto& d) { d.choice_count = 2; })}; },
         "setting e declares choices without a choice table", 0},
        {"duplicate choice",
         [&] {
             return Defs{with(def("e", 4, "a"), [](auto& d) {
                 d.choices = kDuplicateChoices;
                 d.choice_count = 2;
             })};
         },
         "setting e has an invalid or duplicate choice", 0},
        {"empty choice label",
         [&] {
             return Defs{with(def("e", 4, "a"), [](auto& d) {
                 d.choices = kEmptyLabelChoice;
                 d.choice_count = 1;
             })};
         },
         "setting e has an invalid or duplicate choice", 0},
        {"duplicate key",
         [] {
             return Defs{def("a", 3, ""), def("a", 3, "")};
         },
         "setting definitions need unique non-empty keys and labels", 0},
        {"null label", [&] { return Defs{with(def("a", 3, ""), [](auto& d) { d.label = nullptr; })}; },
         "setting definitions need unique non-empty keys and labels", 0},
        {"null key", [] { return Defs{def(nullptr, 3, "")}; },
         "setting definitions need unique non-empty keys and labels", 0},
        {"enum without choices", [] { return Defs{def("e", 4, "a")}; }, "enum setting e has no choices", 0},
        {"choices on a string",
         [&] {
             return Defs{with(def("s", 3, "a"), [](auto& d) {
                 d.choices = kChoices;
                 d.choice_count = 2;
             })};
         },
         "non-enum setting s declares choices", 0},
        {"bool default case", [] { return Defs{def("b", 0, "True")}; }, "setting b: expected true or false", 0},
        {"enum default",
         [&] {
             // The default value must itself fit the definition. "c" is neither "a" nor "b", so
             // the message of the value check comes back with the setting's key in front.
             return Defs{with(def("e", 4, "c"), [](auto& d) {
                 d.choices = kChoices;
                 d.choice_count = 2;
             })};
         },
         "setting e: value is not one of the declared choices", 0},
        {"integer minimum", [&] { return Defs{with(def("i", 1, "2"), [](auto& d) { d.minimum = "1.5"; })}; },
         "setting i: integer setting has invalid bounds or step", 0},
        {"integer step 0", [&] { return Defs{with(def("i", 1, "2"), [](auto& d) { d.step = "0"; })}; },
         "setting i: integer setting has invalid bounds or step", 0},
        {"equal bounds",
         [&] {
             // With both bounds at 5, the default "5" is the one value that fits, and the record
             // is accepted.
             return Defs{with(def("i", 1, "5"), [](auto& d) {
                 d.minimum = "5";
                 d.maximum = "5";
             })};
         },
         "", 1},
        {"string with empty maximum", [&] { return Defs{with(def("s", 3, ""), [](auto& d) { d.maximum = ""; })}; },
         "setting s: non-numeric setting declares numeric constraints", 0},
        {"default out of bounds", [&] { return Defs{with(def("i", 1, "20"), [](auto& d) { d.maximum = "10"; })}; },
         "setting i: value is above the maximum", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakePlugin fake;
        // Index 1 holds the controller definitions and index 0 the plugin ones, so this must agree
        // with the scope passed to the read below.
        fake.setSettingDefinitions(1, c.defs());
        std::string error = "stale";
        const auto read = readSettingDefinitions(fake.api(), SettingScope::Controller, &error);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(read.size(), c.count);
        // The scope is not part of the record; it comes from the argument of the read.
        for (const auto& d : read) EXPECT_EQ(d.scope, SettingScope::Controller);
    }
}

TEST(SettingDefinitions, ScopesAndSlotsDecideWhatIsRead) {
    test::FakePlugin fake;
    orvane_setting_def withBounds = def("gain", 1, "3");
    withBounds.minimum = "0";
    withBounds.maximum = "10";
    withBounds.description = "Output gain";
    // Keys have to be unique within one scope, not across both, so the two reads below each find
    // their own "gain".
    fake.setSettingDefinitions(0, {withBounds});
    fake.setSettingDefinitions(1, {def("gain", 3, "x")});  // same key in the other scope is fine

    const auto plugin = readSettingDefinitions(fake.api(), SettingScope::Plugin);
    ASSERT_EQ(plugin.size(), 1u);
    EXPECT_EQ(plugin[0].scope, SettingScope::Plugin);
    EXPECT_EQ(plugin[0].description, "Output gain");
    EXPECT_EQ(plugin[0].minimum, "0");
    EXPECT_EQ(plugin[0].maximum, "10");
    // A step that the record leaves null stays unset instead of becoming an empty text, which
    // validation would treat as declared.
    EXPECT_FALSE(plugin[0].step.has_value());
    ASSERT_EQ(readSettingDefinitions(fake.api(), SettingScope::Controller).size(), 1u);
    // The result points into the vector that was passed in, so it is valid only as long as that
    // vector is alive and unchanged.
    EXPECT_EQ(findSettingDefinition(plugin, "gain"), &plugin[0]);
    EXPECT_EQ(findSettingDefinition(plugin, "Gain"), nullptr);

    // Below 176 bytes the definition slots are not there, whatever they hold.
    orvane_plugin_api small = *fake.api();
    // One byte short, the table counts as one from a plugin without settings: the result is empty,
    // and the error is cleared because this is no failure.
    small.struct_size = 175;
    std::string error = "stale";
    EXPECT_TRUE(readSettingDefinitions(&small, SettingScope::Plugin, &error).empty());
    EXPECT_EQ(error, "");
    // From 176 bytes on the slots count, and then a single missing callback is an error.
    small.struct_size = 176;
    small.get_setting_definition = nullptr;
    EXPECT_TRUE(readSettingDefinitions(&small, SettingScope::Plugin, &error).empty());
    EXPECT_EQ(error, "settings must provide both definition callbacks");
    // A null table is treated like a plugin without settings, and the message left by the previous
    // call is cleared.
    EXPECT_TRUE(readSettingDefinitions(nullptr, SettingScope::Plugin, &error).empty());
    EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace orvane::plugin
