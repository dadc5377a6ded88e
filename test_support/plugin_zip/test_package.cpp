/*
 * Builds a plugin package in memory for tests and writes it as a zip file. writeTestPackage passes
 * its options to testPackage, which puts the text from testManifest and the other files into a
 * layout, and writeZip then writes that layout to the given path. The file names in the manifest
 * and in the layout are separate literals, so a change to one needs the same change in the other.
 * incompressibleBytes stands apart and makes repeatable filler.
 */
#include "test_support/plugin_zip/test_package.hpp"

#include <algorithm>

#include <cstdint>
#include <cstring>

namespace orvane::test {

std::string incompressibleBytes(std::size_t size) {
    std::string bytes(size, '\0');
    // A fixed seed gives the same bytes on every run. It must not be zero, since shifts and xors
    // would then yield only zeros.
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The last copy is cut to fit: for size 20, i = 16 copies min(8, 4) = 4 bytes.
        std::memcpy(&bytes[i], &x, std::min<std::size_t>(8, size - i));
    }
    return bytes;
}

// Option values go in unescaped, so a quote or backslash in one becomes part of the JSON syntax.
std::string testManifest(const TestPackageOptions& o) {
    return "{\n"
           "  \"schemaVersion\": 1,\n"
           "  \"id\": \"" +
           o.id +
           "\",\n"
           "  \"version\": \"" +
           o.version +
           "\",\n"
           "  \"name\": \"" +
           o.name +
           "\",\n"
           "  \"vendor\": \"" +
           o.vendor +
           "\",\n"
           "  \"description\": \"" +
           o.description +
           "\",\n"
           "  \"controllerType\": \"" +
           o.controllerType +
           "\",\n"
           "  \"orvane\": {\"abiVersion\": 1},\n"
           "  \"entrypoints\": [\n"
           "    {\"os\": \"windows\", \"arch\": \"x86_64\", \"path\": \"bin/x64/example.dll\"},\n"
           "    {\"os\": \"linux\", \"arch\": \"x86_64\", \"path\": \"bin/linux/libexample.so\"}\n"
           "  ],\n"
           "  \"documents\": {\"readme\": \"docs/README.md\", \"license\": \"LICENSE.txt\"}\n"
           "}\n";
}

ZipLayout testPackage(const TestPackageOptions& o) {
    ZipLayout layout;
    layout.entries.push_back(zipFile("manifest.json", testManifest(o)));
    layout.entries.push_back(zipFile("bin/linux/libexample.so", o.libraryBytes));
    layout.entries.push_back(zipFile("bin/x64/example.dll", o.libraryBytes));
    layout.entries.push_back(zipDirectory("docs/"));
    layout.entries.push_back(zipFile("docs/README.md", "# Example\n"));
    layout.entries.push_back(zipFile("LICENSE.txt", "Free to use.\n"));
    return layout;
}

std::string writeTestPackage(const std::filesystem::path& path, const TestPackageOptions& options) {
    writeZip(path, testPackage(options));
    return path.string();
}

}  // namespace orvane::test
