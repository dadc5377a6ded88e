// Replays a fuzz target without libFuzzer: every file of the given corpus
// folders, then a bounded number of deterministic mutations of them. Lets the
// ordinary test suite (and sanitizer builds) exercise each fuzz target briefly.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    long iterations = 10000;
    std::vector<std::vector<std::uint8_t>> seeds;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--iterations") == 0 && a + 1 < argc) {
            iterations = std::atol(argv[++a]);
            continue;
        }
        std::error_code ec;
        std::filesystem::path p(argv[a]);
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(p, ec)) {
            for (const auto& e : std::filesystem::directory_iterator(p, ec))
                if (e.is_regular_file()) files.push_back(e.path());
        } else if (std::filesystem::is_regular_file(p, ec)) {
            files.push_back(p);
        }
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    if (seeds.empty()) seeds.emplace_back();
    for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());

    std::mt19937 rng(12345);
    for (long n = 0; n < iterations; ++n) {
        std::vector<std::uint8_t> input = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 5) {
                case 0:
                    if (!input.empty()) input[rng() % input.size()] = static_cast<std::uint8_t>(rng());
                    break;
                case 1:
                    input.insert(input.begin() + (input.empty() ? 0 : rng() % input.size()),
                                 static_cast<std::uint8_t>(rng()));
                    break;
                case 2:
                    if (!input.empty()) input.erase(input.begin() + rng() % input.size());
                    break;
                case 3: input.resize(rng() % (input.size() + 16)); break;
                default:
                    if (!input.empty()) input[rng() % input.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                    break;
            }
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("replayed %zu seeds and %ld mutations\n", seeds.size(), iterations);
    return 0;
}
