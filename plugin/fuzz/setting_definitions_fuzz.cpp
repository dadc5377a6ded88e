// Plugin setting definitions and setting values from arbitrary bytes. A fake
// plugin table hands out definition records built from the input (texts,
// null pointers, types, sizes, choice tables); every definition read must
// then hold the rules it was read under, and value texts from the input are
// checked against each. The number parsers get the raw texts too, with their
// results compared against a plain reading of the same text.
//
// Input: texts separated by NUL bytes. The first byte of the first text sets
// the number of records per scope; each record then takes its fields, in
// order, from the following texts (a text of one 0x01 byte is a null
// pointer). The remaining texts are value candidates.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_plugin_api.h"
#include "plugin/setting_definitions.hpp"

using namespace orvane::plugin;

namespace {

class Texts {
public:
    Texts(const std::uint8_t* data, std::size_t size) {
        std::size_t start = 0;
        for (std::size_t k = 0; k <= size; ++k) {
            if (k == size || data[k] == 0) {
                parts_.emplace_back(reinterpret_cast<const char*>(data) + start, k - start);
                start = k + 1;
            }
        }
    }
    bool more() const { return next_ < parts_.size(); }
    std::string_view take() { return more() ? parts_[next_++] : std::string_view(); }
    // A C string owned by the store, or null for the text "\x01".
    const char* pointer(std::deque<std::string>& store) {
        const std::string_view t = take();
        if (t == "\x01") return nullptr;
        return store.emplace_back(t).c_str();
    }
    std::uint8_t byte() {
        const std::string_view t = take();
        return t.empty() ? 0 : static_cast<std::uint8_t>(t.front());
    }

private:
    std::vector<std::string_view> parts_;
    std::size_t next_ = 0;
};

// What the fake plugin hands out, per scope.
std::deque<std::string> texts;
std::deque<std::vector<orvane_setting_choice>> choiceTables;
std::vector<orvane_setting_def> records[2];
std::uint32_t declaredCount[2] = {0, 0};

std::uint32_t settingCount(std::uint32_t scope) { return scope < 2 ? declaredCount[scope] : 0; }
const orvane_setting_def* settingDefinition(std::uint32_t scope, std::uint32_t index) {
    if (scope >= 2 || index >= records[scope].size()) return nullptr;
    return &records[scope][index];
}

void buildRecords(Texts& in, std::uint32_t scope, std::size_t count) {
    records[scope].clear();
    for (std::size_t k = 0; k < count && in.more(); ++k) {
        orvane_setting_def def{};
        const std::uint8_t shape = in.byte();
        def.struct_size = (shape & 1) != 0 ? ORVANE_SETTING_DEF_MIN_SIZE - 1 : ORVANE_SETTING_DEF_MIN_SIZE;
        def.type = static_cast<std::int32_t>(static_cast<std::int8_t>(shape)) >> 1;
        def.key = in.pointer(texts);
        def.label = in.pointer(texts);
        def.description = in.pointer(texts);
        def.default_value = in.pointer(texts);
        def.minimum = in.pointer(texts);
        def.maximum = in.pointer(texts);
        def.step = in.pointer(texts);
        const std::uint8_t choices = in.byte() % 6;
        auto& table = choiceTables.emplace_back();
        for (std::uint8_t c = 0; c < choices; ++c) table.push_back({in.pointer(texts), in.pointer(texts)});
        def.choices = table.empty() ? nullptr : table.data();
        def.choice_count = static_cast<std::uint32_t>(table.size());
        records[scope].push_back(def);
    }
    declaredCount[scope] = static_cast<std::uint32_t>(records[scope].size());
}

// The plain reading of an integer text: optional "-", then digits only.
bool looksLikeInteger(std::string_view text) {
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

void checkNumbers(std::string_view text) {
    // The integer the text plainly spells, by comparing digit strings.
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    const std::string_view limit = negative ? "9223372036854775808" : "9223372036854775807";
    const bool inRange = looksLikeInteger(text) &&
                         (digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit));
    std::int64_t i = 0;
    if (parseInt64(text, i) != inRange) std::abort();
    if (inRange && std::to_string(i) != (negative && digits != "0" ? "-" : "") + std::string(digits)) std::abort();
    double d = 0.0;
    if (parseFiniteDouble(text, d) && !std::isfinite(d)) std::abort();
}

void checkValues(const SettingDefinition& definition, const std::vector<std::string_view>& values) {
    for (const auto value : values) {
        std::string why;
        const bool accepted = checkSettingValue(definition, value, &why);
        if (accepted != why.empty()) std::abort();
        if (!accepted) continue;
        if (definition.type == SettingType::Bool && value != "true" && value != "false") std::abort();
        if (definition.type == SettingType::Integer) {
            std::int64_t v = 0;
            if (!parseInt64(value, v)) std::abort();
        }
        if (definition.type == SettingType::Float) {
            double v = 0.0;
            if (!parseFiniteDouble(value, v)) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Texts in(data, size);
    texts.clear();
    choiceTables.clear();
    const std::uint8_t counts = in.byte();
    buildRecords(in, 0, counts % 5);
    buildRecords(in, 1, (counts / 5) % 5);
    if ((counts & 0x80) != 0) declaredCount[0] += 3;  // a count beyond the records: the extra slots are null
    std::vector<std::string_view> values;
    while (in.more() && values.size() < 16) values.push_back(in.take());
    for (const auto value : values) checkNumbers(value);

    orvane_plugin_api api{};
    api.abi_version = ORVANE_PLUGIN_ABI_VERSION;
    api.struct_size = sizeof(orvane_plugin_api);
    api.get_setting_count = settingCount;
    api.get_setting_definition = settingDefinition;
    for (const auto scope : {SettingScope::Plugin, SettingScope::Controller}) {
        std::string error;
        const auto definitions = readSettingDefinitions(&api, scope, &error);
        if (!definitions.empty() && !error.empty()) std::abort();
        for (std::size_t k = 0; k < definitions.size(); ++k) {
            const auto& d = definitions[k];
            if (d.scope != scope || d.key.empty() || d.label.empty()) std::abort();
            if (findSettingDefinition(definitions, d.key) != &d) std::abort();  // keys are unique
            if (!validateSettingDefinition(d) || !checkSettingValue(d, d.defaultValue)) std::abort();
            if ((d.type == SettingType::Enum) == d.choices.empty()) std::abort();
            checkValues(d, values);
        }
    }
    // Definitions that never passed the reader's rules: value checks must
    // still hold up against whatever bounds they carry.
    for (const auto& record : records[0]) {
        SettingDefinition raw;
        raw.type = static_cast<SettingType>(((record.type % 5) + 5) % 5);
        if (record.minimum != nullptr) raw.minimum = record.minimum;
        if (record.maximum != nullptr) raw.maximum = record.maximum;
        if (record.step != nullptr) raw.step = record.step;
        (void)validateSettingDefinition(raw);
        checkValues(raw, values);
    }
    return 0;
}
