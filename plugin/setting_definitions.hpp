#pragma once
// Typed plugin and controller settings: the definitions a plugin declares
// through its two definition slots, read and checked into SettingDefinition
// values, and the rules that decide whether a value text fits a definition.
// Every value is a text whatever its type.
// Threads: no state and no lock; definitions are read again by every caller
// (the live settings keep the last read for the GUI's lists).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_plugin_api.h"

namespace orvane::plugin {

enum class SettingScope : std::uint32_t { Plugin = 0, Controller = 1 };

enum class SettingType : std::int32_t { Bool = 0, Integer = 1, Float = 2, String = 3, Enum = 4 };

struct SettingChoice {
    std::string value;
    std::string label;
    friend bool operator==(const SettingChoice&, const SettingChoice&) = default;
};

struct SettingDefinition {
    SettingScope scope = SettingScope::Plugin;
    SettingType type = SettingType::String;
    std::string key;
    std::string label;
    std::string description;
    std::string defaultValue;
    std::optional<std::string> minimum;  // present when the plugin gave a pointer, even to ""
    std::optional<std::string> maximum;
    std::optional<std::string> step;
    std::vector<SettingChoice> choices;
};

// A definition with the setting's effective value when the view was made.
struct SettingView : SettingDefinition {
    std::string value;
};

// The definitions of one scope in the plugin's order. Any fault of the
// plugin's records gives no definitions and the message in `error`; no
// definitions with an empty `error` means the scope has no settings.
std::vector<SettingDefinition> readSettingDefinitions(const orvane_plugin_api* api, SettingScope scope,
                                                      std::string* error = nullptr);

// Bounds and step against the type.
bool validateSettingDefinition(const SettingDefinition& definition, std::string* error = nullptr);
// Whether `value` is an accepted text for the definition, bounds included.
bool checkSettingValue(const SettingDefinition& definition, std::string_view value, std::string* error = nullptr);

// Base-10 signed 64-bit integer: optional "-", digits only, in range.
bool parseInt64(std::string_view text, std::int64_t& out);
// A finite number in the classic locale; leading white space allowed, nothing may follow.
bool parseFiniteDouble(std::string_view text, double& out);

const SettingDefinition* findSettingDefinition(const std::vector<SettingDefinition>& definitions, std::string_view key);

}  // namespace orvane::plugin
