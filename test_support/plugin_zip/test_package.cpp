#include "test_support/plugin_zip/test_package.hpp"

namespace orvane::test {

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
