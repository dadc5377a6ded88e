/*
 * Turns manifest JSON into a PluginManifest, refusing it at the first broken rule, and picks the
 * entrypoint that fits an OS and architecture. parseManifest parses the text, then runs
 * parseIdentity and parseBody on a local manifest that reaches the caller only when both succeed.
 * The text rules are hand-written matchers that work on bytes and do not depend on the locale.
 * Whether the paths in the manifest exist in the archive is not decided here, as only the text is
 * at hand.
 */
#include "plugin/package_manifest.hpp"

#include "plugin/package_archive.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace orvane::plugin {

namespace {

using Json = nlohmann::json;

// The word sets; built once, read only.
struct Words {
    // Compared byte for byte, so "Windows" is refused. A new OS word also needs its branch in
    // libraryExtensionFor, which otherwise gives it ".so".
    std::set<std::string, std::less<>> os{"windows", "macos", "linux"};
    std::set<std::string, std::less<>> arch{"x86_64", "x86", "arm64", "universal"};
};

const Words& words() {
    // The language makes the first initialisation of a local static thread-safe, and the sets are
    // const afterwards, so concurrent callers need no lock.
    static const Words w;
    return w;
}

// Plain ranges are used because std::isalnum depends on the locale and must not be given a
// negative char, which a UTF-8 byte can be.
bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isAlnum(char c) { return isLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Splits `text` at `separator`; false when any part fails `part`.
template <typename Part>
bool everyPart(std::string_view text, char separator, Part&& part) {
    // Empty parts are passed on too: "1..2" yields "1", "" and "2", and an empty text yields one
    // empty part. Refusing doubled, leading or trailing separators is therefore up to `part`.
    for (;;) {
        const auto cut = text.find(separator);
        if (!part(text.substr(0, cut))) return false;
        if (cut == std::string_view::npos) return true;
        text.remove_prefix(cut + 1);
    }
}

}  // namespace

// ^[a-z0-9]+([.-][a-z0-9]+)*$
bool matchesPluginId(std::string_view id) {
    if (id.empty() || !isLowerAlnum(id.front()) || !isLowerAlnum(id.back())) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (isLowerAlnum(id[i])) continue;
        // Reading id[i + 1] stays in range because the last character was found to be alphanumeric
        // above, so a separator is never last. In "a..b" the first dot is followed by another dot,
        // and the id is refused.
        if ((id[i] != '.' && id[i] != '-') || !isLowerAlnum(id[i + 1])) return false;
    }
    return true;
}

// ^[A-Za-z0-9][A-Za-z0-9_.-]*$
bool matchesControllerType(std::string_view type) {
    // Only the first character must be alphanumeric; unlike a plugin id, a type may end in
    // punctuation or repeat it, as in "a..".
    if (type.empty() || !isAlnum(type.front())) return false;
    for (char c : type)
        if (!isAlnum(c) && c != '_' && c != '.' && c != '-') return false;
    return true;
}

// Semantic Versioning 2.0.0: numeric parts without leading zeros, dotted
// pre-release identifiers (numeric ones without leading zeros) after "-", and
// dotted build identifiers after "+".
bool matchesSemanticVersion(std::string_view version) {
    const auto numeric = [](std::string_view p) {
        // "0" passes and "01" does not. The digits are never converted to a number, so a long part
        // cannot overflow.
        if (p.empty() || (p.size() > 1 && p.front() == '0')) return false;
        for (char c : p)
            if (!isDigit(c)) return false;
        return true;
    };
    const auto identifier = [](std::string_view p) {
        if (p.empty()) return false;
        for (char c : p)
            if (!isAlnum(c) && c != '-') return false;
        return true;
    };
    const auto preRelease = [&](std::string_view p) {
        if (!identifier(p)) return false;
        for (char c : p)
            if (!isDigit(c)) return true;  // alphanumeric: any digits allowed
        return numeric(p);
    };
    std::string_view build;
    // The build part is cut off first because it may contain hyphens itself. "1.2.3-rc.1+b-7"
    // loses "b-7", then "rc.1", and leaves "1.2.3"; searching for the hyphen first would split
    // "1.0.0+b-7" inside its build part.
    if (const auto plus = version.find('+'); plus != std::string_view::npos) {
        build = version.substr(plus + 1);
        if (!everyPart(build, '.', identifier)) return false;
        version = version.substr(0, plus);
    }
    if (const auto dash = version.find('-'); dash != std::string_view::npos) {
        if (!everyPart(version.substr(dash + 1), '.', preRelease)) return false;
        version = version.substr(0, dash);
    }
    int parts = 0;
    const auto part = [&](std::string_view p) {
        ++parts;
        return parts <= 3 && numeric(p);
    };
    // Both tests are needed: a fourth part makes `part` fail, but "1.2" passes everyPart and is
    // caught only by the count.
    return everyPart(version, '.', part) && parts == 3;
}

namespace {

bool fail(std::string* message, std::string text) {
    if (message != nullptr) *message = std::move(text);
    return false;
}

// A JSON number without sign, fraction or exponent, as its low 32 bits.
std::optional<std::uint32_t> unsignedMember(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// A string of at least one byte; anything else counts as missing.
const std::string* nonEmptyString(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    // The returned pointer leads into the JSON value itself, so it is good only while that value
    // lives unchanged; callers copy the string.
    const auto& text = it->get_ref<const std::string&>();
    return text.empty() ? nullptr : &text;
}

bool matches(const std::string& value, std::size_t maxBytes, bool (*rule)(std::string_view)) {
    return value.size() <= maxBytes && rule(value);
}

bool isSingleLine(const std::string& text) {
    if (text.size() > 256) return false;
    // As unsigned char, UTF-8 bytes from 0x80 up pass; where char is signed they would be negative
    // and fall below 0x20.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

bool isDescriptionText(const std::string& text) {
    if (text.size() > 4096) return false;
    // Tab, line feed and carriage return are the only control characters let through. An empty
    // text passes, which covers a manifest without a description.
    for (unsigned char c : text)
        if (!(c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c >= 0x80)) return false;
    return true;
}

// The extension of a path's last component from its last dot, lower-cased;
// a component whose only dot is its first character has none.
std::string extensionOf(std::string_view path) {
    // The folder part is dropped first so that a dot in it does not count: "a.b/plugin" has no
    // extension, "lib/My.Plugin.DLL" gives ".dll".
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string ext(name.substr(dot));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

const char* libraryExtensionFor(const std::string& os) {
    if (os == "windows") return ".dll";
    if (os == "macos") return ".dylib";
    return ".so";
}

bool parseEntrypoint(const Json& element, PluginManifest& manifest, std::string* message) {
    if (!element.is_object()) return fail(message, "Each entrypoint must be an object");
    // This loop must come before the copies below, which dereference nonEmptyString without
    // testing for null.
    for (const char* key : {"os", "arch", "path"})
        if (nonEmptyString(element, key) == nullptr)
            return fail(message, std::string("Manifest is missing '") + key + "'");
    PackageEntrypoint ep{*nonEmptyString(element, "os"), *nonEmptyString(element, "arch"),
                         *nonEmptyString(element, "path")};
    if (words().os.count(ep.os) == 0 || words().arch.count(ep.arch) == 0)
        return fail(message, "Entrypoint has an unsupported OS or architecture");
    if (!checkPackagePath(ep.path, false, message)) return false;
    if (extensionOf(ep.path) != libraryExtensionFor(ep.os))
        return fail(message, "Entrypoint extension does not match its OS");
    // A pair may appear once, so selectEntrypoint's answer does not depend on the order in the
    // manifest. An "arm64" and a "universal" entry for the same OS are different pairs and may
    // stand together.
    for (const auto& earlier : manifest.entrypoints)
        if (earlier.os == ep.os && earlier.arch == ep.arch)
            return fail(message, "Manifest contains duplicate platform entrypoints");
    manifest.entrypoints.push_back(std::move(ep));
    return true;
}

bool parseIdentity(const Json& root, PluginManifest& m, std::string* message) {
    // The schema version is checked before the other fields, so a manifest of another schema is
    // refused for that and not for a field it lacks.
    const auto schema = unsignedMember(root, "schemaVersion");
    if (!schema) return fail(message, "Manifest is missing unsigned schemaVersion");
    if (*schema != 1) return fail(message, "Unsupported plugin package schema version");
    m.schemaVersion = *schema;
    for (const char* key : {"id", "version", "name", "vendor", "controllerType"})
        if (nonEmptyString(root, key) == nullptr)
            return fail(message, std::string("Manifest is missing '") + key + "'");
    m.id = *nonEmptyString(root, "id");
    m.version = *nonEmptyString(root, "version");
    m.name = *nonEmptyString(root, "name");
    m.vendor = *nonEmptyString(root, "vendor");
    m.controllerType = *nonEmptyString(root, "controllerType");
    if (!matches(m.id, 128, matchesPluginId))
        return fail(message, "Plugin id must be a lowercase dotted or hyphenated identifier");
    // The second test is a prefix test that includes the dot: "orvane.builtin.x" is reserved,
    // "orvane.builtins" is not.
    if (m.id == "orvane.builtin" || m.id.rfind("orvane.builtin.", 0) == 0)
        return fail(message, "Plugin id uses the reserved orvane.builtin namespace");
    if (!matches(m.version, 64, matchesSemanticVersion))
        return fail(message, "Plugin version must be valid semantic versioning");
    if (!matches(m.controllerType, 128, matchesControllerType))
        return fail(message, "controllerType contains invalid characters");
    if (!isSingleLine(m.name) || !isSingleLine(m.vendor))
        return fail(message, "Plugin name and vendor must be single-line text of at most 256 bytes");
    if (auto it = root.find("description"); it != root.end()) {
        // A description may be left out or empty, but null or a number is refused.
        if (!it->is_string()) return fail(message, "Manifest description must be a string");
        m.description = it->get<std::string>();
    }
    if (!isDescriptionText(m.description))
        return fail(message, "Plugin description contains invalid control characters or is too long");
    return true;
}

bool parseBody(const Json& root, PluginManifest& m, std::string* message) {
    auto orvane = root.find("orvane");
    // An `orvane` member that is absent or not an object is treated like a missing abiVersion.
    const auto abi = (orvane != root.end() && orvane->is_object()) ? unsignedMember(*orvane, "abiVersion")
                                                                   : std::nullopt;
    if (!abi) return fail(message, "Manifest is missing orvane.abiVersion");
    if (*abi != 1) return fail(message, "Plugin ABI is not supported by this Orvane build");
    m.abiVersion = *abi;

    auto entrypoints = root.find("entrypoints");
    if (entrypoints == root.end() || !entrypoints->is_array() || entrypoints->empty())
        return fail(message, "Manifest must contain at least one entrypoint");
    // Accepted entrypoints are appended to `m` as the loop goes, so a failure midway leaves it
    // partly filled; parseManifest then discards it.
    for (const auto& element : *entrypoints)
        if (!parseEntrypoint(element, m, message)) return false;

    auto documents = root.find("documents");
    if (documents == root.end()) return true;
    if (!documents->is_object()) return fail(message, "Manifest documents must be an object");
    for (const char* key : {"readme", "license"}) {
        auto it = documents->find(key);
        if (it == documents->end()) continue;
        // A key set to null is refused here; leaving the document out means leaving out its key.
        if (!it->is_string()) return fail(message, std::string("Document path '") + key + "' must be a string");
        (std::string_view(key) == "readme" ? m.readme : m.license) = it->get<std::string>();
    }
    for (const auto* path : {&m.readme, &m.license})
        if (path->has_value() && !checkPackagePath(**path, false, message)) return false;
    return true;
}

}  // namespace

bool parseManifest(std::string_view manifestText, PluginManifest& manifest, std::string* message) {
    Json root;
    try {
        // With comments not ignored, a manifest that contains them is a syntax error, which
        // arrives as an exception and becomes the message below.
        root = Json::parse(manifestText.begin(), manifestText.end(), nullptr, /*allow_exceptions=*/true,
                           /*ignore_comments=*/false);
    } catch (const Json::exception& e) {
        return fail(message, std::string("Invalid manifest JSON: ") + e.what());
    }
    if (!root.is_object()) return fail(message, "Manifest root must be an object");
    // Filled apart from the caller's manifest, which therefore stays unchanged on failure.
    PluginManifest parsed;
    try {
        if (!parseIdentity(root, parsed, message) || !parseBody(root, parsed, message)) return false;
    } catch (const std::exception& e) {
        // Not expected for any JSON value; kept so bad input never throws.
        return fail(message, std::string("Invalid manifest JSON: ") + e.what());
    }
    manifest = std::move(parsed);
    return true;
}

// Fixed when the program is built; a build for neither Windows nor Apple counts as "linux".
std::string_view hostPluginOs() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#else
    return "linux";
#endif
}

// Names the architecture of this build, not of the machine: an x86_64 build run under translation
// still asks for an x86_64 library, the one its process can load.
std::string_view hostPluginArch() {
#if defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
    return "x86";
#else
    // No manifest can name this word, since it is not among the accepted architectures, so only a
    // "universal" entrypoint can fit.
    return "unknown";
#endif
}

std::optional<std::string> selectEntrypoint(const PluginManifest& manifest, std::string_view os,
                                            std::string_view arch) {
    // Two passes make an exact architecture win wherever it stands. If "universal" is listed
    // before "arm64" for macOS, an arm64 request skips it in the first pass and gets the "arm64"
    // path; an x86_64 request finds nothing there and takes "universal" in the second.
    for (const auto& ep : manifest.entrypoints)
        if (ep.os == os && ep.arch == arch) return ep.path;
    for (const auto& ep : manifest.entrypoints)
        if (ep.os == os && ep.arch == "universal") return ep.path;
    return std::nullopt;
}

}  // namespace orvane::plugin
