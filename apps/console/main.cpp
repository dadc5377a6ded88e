#include <cstdio>

int main() {
    std::puts("orvane-link-cli: the console program is not built yet; the engine libraries are under way.");
    return 0;
}
