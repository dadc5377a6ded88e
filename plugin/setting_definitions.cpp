/*
 * Turns the settings a plugin declares through its C callbacks into SettingDefinition values, and
 * checks setting values given as text. readSettingDefinitions asks for the count, fetches the
 * records one at a time and has each one read, validated and its default checked before it joins
 * the list. One bad record discards the whole list and leaves a message. Bounds, steps and
 * defaults stay text in the definition and are parsed again at each check. Error pointers of the
 * public functions may be null when the caller wants no message.
 */
#include "plugin/setting_definitions.hpp"

#include "plugin/containment/plugin_call_marker.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <locale>
#include <sstream>

#include "plugin/plugin_api.hpp"

namespace orvane::plugin {

namespace {

void setError(std::string* error, std::string message) {
    if (error != nullptr) *error = std::move(message);
}

// Keeps an absent constraint apart from an empty one: null means no bound, while "" counts as
// declared and then fails validation.
std::optional<std::string> optionalText(const char* text) {
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

bool isNumeric(SettingType type) { return type == SettingType::Integer || type == SettingType::Float; }

// Reads one record the plugin returned; an empty optional with `error` set on a fault.
std::optional<SettingDefinition> readOneDefinition(const orvane_setting_def* def, std::uint32_t index,
                                                   const std::vector<SettingDefinition>& earlier, std::string& error) {
    const std::string at = std::to_string(index);
    // Only the first 84 bytes are the host's to read; struct_size comes first.
    if (def == nullptr || def->struct_size < ORVANE_SETTING_DEF_MIN_SIZE) {
        error = "setting definition " + at + " is missing or too small";
        return std::nullopt;
    }
    if (def->default_value == nullptr) {
        error = "setting definition " + at + " has no default value";
        return std::nullopt;
    }
    SettingDefinition d;
    d.key = pluginText(def->key);
    d.label = pluginText(def->label);
    d.description = pluginText(def->description);
    d.defaultValue = def->default_value;
    // Read once into a local, so the range check and the cast below see the same number.
    const std::int32_t type = def->type;
    if (type < 0 || type > 4) {
        error = "setting " + at + " has an unknown type";
        return std::nullopt;
    }
    d.type = static_cast<SettingType>(type);
    d.minimum = optionalText(def->minimum);
    d.maximum = optionalText(def->maximum);
    d.step = optionalText(def->step);
    // A count of zero is accepted with or without a table, which is then not read.
    const std::uint32_t choiceCount = def->choice_count;
    if (choiceCount > 0 && def->choices == nullptr) {
        error = "setting " + d.key + " declares choices without a choice table";
        return std::nullopt;
    }
    for (std::uint32_t c = 0; c < choiceCount; ++c) {
        SettingChoice choice{pluginText(def->choices[c].value), pluginText(def->choices[c].label)};
        // Values must differ within one setting, but labels may repeat: the values a, b, a fail at
        // the third choice.
        bool repeated = false;
        for (const auto& earlierChoice : d.choices) repeated = repeated || earlierChoice.value == choice.value;
        if (choice.value.empty() || choice.label.empty() || repeated) {
            error = "setting " + d.key + " has an invalid or duplicate choice";
            return std::nullopt;
        }
        d.choices.push_back(std::move(choice));
    }
    // Compares only with records accepted earlier in the same read, which covers one scope; the
    // same key in another scope is not noticed here.
    bool keyTaken = false;
    for (const auto& e : earlier) keyTaken = keyTaken || e.key == d.key;
    if (d.key.empty() || d.label.empty() || keyTaken) {
        error = "setting definitions need unique non-empty keys and labels";
        return std::nullopt;
    }
    if (d.type == SettingType::Enum && d.choices.empty()) {
        error = "enum setting " + d.key + " has no choices";
        return std::nullopt;
    }
    if (d.type != SettingType::Enum && !d.choices.empty()) {
        error = "non-enum setting " + d.key + " declares choices";
        return std::nullopt;
    }
    // The order matters: checkSettingValue skips a bound that does not parse, so the bounds must
    // be validated before the default is held against them. The first check that fails leaves its
    // reason in `why`.
    std::string why;
    if (!validateSettingDefinition(d, &why) || !checkSettingValue(d, d.defaultValue, &why)) {
        error = "setting " + d.key + ": " + why;
        return std::nullopt;
    }
    return d;
}

}  // namespace

// An empty result has two meanings, told apart by `error`: cleared when the plugin has no
// settings, filled when a record or the callback pair is faulty. A null or too small table, or one
// with neither callback, counts as having no settings.
std::vector<SettingDefinition> readSettingDefinitions(const orvane_plugin_api* api, SettingScope scope,
                                                      std::string* error) {
    setError(error, {});
    if (api == nullptr || api->struct_size < 176) return {};
    const auto count = settingCountSlot(api);
    const auto definition = settingDefinitionSlot(api);
    if (count == nullptr && definition == nullptr) return {};
    if (count == nullptr || definition == nullptr) {
        setError(error, "settings must provide both definition callbacks");
        return {};
    }
    const auto scopeValue = static_cast<std::uint32_t>(scope);
    // The lambda ends the marker's life with this one call. The count is asked for once and stays
    // fixed for the loop.
    const std::uint32_t n = [&] {
        PluginSlotHere slot("get_setting_count");
        return callPluginSlot("get_setting_count", count, scopeValue);
    }();
    std::vector<SettingDefinition> out;
    for (std::uint32_t index = 0; index < n; ++index) {
        std::string why;
        const orvane_setting_def* raw = nullptr;
        {
            // The inner block destroys the marker before the returned record is read.
            PluginSlotHere slot("get_setting_definition");
            raw = callPluginSlot("get_setting_definition", definition, scopeValue, index);
        }
        auto d = readOneDefinition(raw, index, out, why);
        if (!d) {
            setError(error, std::move(why));
            // Definitions already accepted are dropped too, so the caller gets no partial list.
            return {};
        }
        d->scope = scope;
        out.push_back(std::move(*d));
    }
    return out;
}

// Checks only the numeric constraints, not key, default or choices. On success `error` is left as
// it was, unlike in checkSettingValue, which clears it first.
bool validateSettingDefinition(const SettingDefinition& d, std::string* error) {
    if (!isNumeric(d.type)) {
        if (d.minimum || d.maximum || d.step) {
            setError(error, "non-numeric setting declares numeric constraints");
            return false;
        }
        return true;
    }
    const bool integer = d.type == SettingType::Integer;
    const char* invalid = integer ? "integer setting has invalid bounds or step"
                                  : "floating-point setting has invalid bounds or step";
    const char* inverted = integer ? "integer setting minimum exceeds maximum"
                                   : "floating-point setting minimum exceeds maximum";
    if (integer) {
        std::int64_t lo = 0;
        std::int64_t hi = 0;
        std::int64_t step = 0;
        if ((d.minimum && !parseInt64(*d.minimum, lo)) || (d.maximum && !parseInt64(*d.maximum, hi)) ||
            (d.step && (!parseInt64(*d.step, step) || step <= 0))) {
            setError(error, invalid);
            return false;
        }
        // Compared only when both are declared, because an absent bound leaves its variable at 0:
        // a lone minimum of "5" would otherwise exceed a maximum of 0. Equal bounds pass and allow
        // a single value.
        if (d.minimum && d.maximum && lo > hi) {
            setError(error, inverted);
            return false;
        }
        return true;
    }
    double lo = 0.0;
    double hi = 0.0;
    double step = 0.0;
    if ((d.minimum && !parseFiniteDouble(*d.minimum, lo)) || (d.maximum && !parseFiniteDouble(*d.maximum, hi)) ||
        (d.step && (!parseFiniteDouble(*d.step, step) || !(step > 0.0)))) {
        setError(error, invalid);
        return false;
    }
    if (d.minimum && d.maximum && lo > hi) {
        setError(error, inverted);
        return false;
    }
    return true;
}

// Both bounds are inclusive: with a maximum of "10", "10" passes and "11" fails. The step is not
// checked, so 7 passes with a minimum of 0 and a step of 5. Enum values must match a choice's
// value exactly, not its label.
bool checkSettingValue(const SettingDefinition& d, std::string_view value, std::string* error) {
    setError(error, {});
    switch (d.type) {
        case SettingType::Bool:
            if (value == "true" || value == "false") return true;
            setError(error, "expected true or false");
            return false;
        case SettingType::Integer: {
            std::int64_t v = 0;
            if (!parseInt64(value, v)) {
                setError(error, "expected a base-10 integer");
                return false;
            }
            std::int64_t bound = 0;
            if (d.minimum && parseInt64(*d.minimum, bound) && bound > v) {
                setError(error, "value is below the minimum");
                return false;
            }
            if (d.maximum && parseInt64(*d.maximum, bound) && bound < v) {
                setError(error, "value is above the maximum");
                return false;
            }
            return true;
        }
        case SettingType::Float: {
            double v = 0.0;
            if (!parseFiniteDouble(value, v)) {
                setError(error, "expected a finite decimal number");
                return false;
            }
            double bound = 0.0;
            if (d.minimum && parseFiniteDouble(*d.minimum, bound) && bound > v) {
                setError(error, "value is below the minimum");
                return false;
            }
            if (d.maximum && parseFiniteDouble(*d.maximum, bound) && bound < v) {
                setError(error, "value is above the maximum");
                return false;
            }
            return true;
        }
        case SettingType::String: return true;
        case SettingType::Enum:
            for (const auto& choice : d.choices) {
                if (choice.value == value) return true;
            }
            setError(error, "value is not one of the declared choices");
            return false;
    }
    setError(error, "unknown setting type");
    return false;
}

// Accepts an optional minus and then digits only, so "+5" and " 5" fail while "007" gives 7. `out`
// is written only on success.
bool parseInt64(std::string_view text, std::int64_t& out) {
    if (text.empty()) return false;
    const bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    if (text.empty()) return false;
    // Accumulate the magnitude unsigned so that -2^63 fits.
    constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t limit = negative ? kMaxPositive + 1 : kMaxPositive;
    std::uint64_t magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. At magnitude 922337203685477580 a next digit 7
        // still fits the positive limit, as (limit - 7) / 10 is that same number; with 8 the
        // quotient is one less and the text is refused. The negative limit is one higher, so there
        // 8 fits.
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    if (negative) {
        // The magnitude 2^63 has no positive int64 counterpart to negate, so the minimum is
        // returned directly.
        out = magnitude == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
    } else {
        out = static_cast<std::int64_t>(magnitude);
    }
    return true;
}

bool parseFiniteDouble(std::string_view text, double& out) {
    if (text.empty()) return false;
    std::istringstream in{std::string(text)};
    // The classic locale fixes the decimal point as a dot, whatever the global locale is.
    in.imbue(std::locale::classic());
    double value = 0.0;
    in >> value;
    // Must come before peek, which can itself set the fail bit once the text is used up. The peek
    // then refuses leftovers, as in "1.5x".
    if (in.fail()) return false;
    if (in.peek() != std::char_traits<char>::eof()) return false;
    if (!std::isfinite(value)) return false;
    out = value;
    return true;
}

// Returns a pointer into the caller's vector, valid only until that vector is changed or
// destroyed; null when no key matches.
const SettingDefinition* findSettingDefinition(const std::vector<SettingDefinition>& definitions,
                                               std::string_view key) {
    for (const auto& d : definitions) {
        if (d.key == key) return &d;
    }
    return nullptr;
}

}  // namespace orvane::plugin
