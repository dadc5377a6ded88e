// Replays a fuzz target without libFuzzer: every file of the given corpus
// folders, then deterministic mutations of them, up to --iterations of them
// and, with --seconds, only for that long. Lets the ordinary test suite (and
// sanitizer builds) exercise each fuzz target briefly; a slow target or a
// loaded machine replays fewer mutations rather than running into the test's
// timeout. Seeds are always replayed whole: they hold the found faults.

#include <chrono>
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
    double seconds = 0;  // 0: no time bound
    std::vector<std::vector<std::uint8_t>> seeds;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--iterations") == 0 && a + 1 < argc) {
            iterations = std::atol(argv[++a]);
            continue;
        }
        if (std::strcmp(argv[a], "--seconds") == 0 && a + 1 < argc) {
            seconds = std::atof(argv[++a]);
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
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());

    std::mt19937 rng(12345);
    long n = 0;
    for (; n < iterations; ++n) {
        if (seconds > 0 && elapsed() >= seconds) break;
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
    std::printf("replayed %zu seeds and %ld of %ld mutations in %.1f s%s\n", seeds.size(), n, iterations, elapsed(),
                n < iterations ? " (time bound reached)" : "");
    return 0;
}
