// Fuzzes the reader of the IDN service id file: any bytes are read, damaged
// lines left out, without a crash; what is read writes back to text that reads the same, and
// ids given after it stay unique and within 1 to 255.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "virtual_controller/idn/idn_service_ids.hpp"

namespace {

namespace vc = orvane_link::virtual_controller;

void check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    orvane::data_file::Damage damage;
    auto table = vc::IdnServiceIdTable::parse(text, damage);
    check(table.entries().size() <= 255);
    // What the whole lines said reads back whole, without damage.
    const std::string written = table.format();
    orvane::data_file::Damage none;
    auto again = vc::IdnServiceIdTable::parse(written, none);
    check(!none.any() && again.format() == written);
    // A few new lasers and one already known.
    std::vector<std::string> lasers{"new-1", "new-2"};
    if (!table.entries().empty()) lasers.push_back(table.entries().front().laser);
    const auto ids = again.assign(lasers);
    std::set<std::uint8_t> seen;
    for (const auto id : ids) check(id >= 1 && seen.insert(id).second);
    std::set<std::uint8_t> held;
    for (const auto& e : again.entries()) check(e.serviceId >= 1 && held.insert(e.serviceId).second);
    check(again.entries().size() <= 255);
    return 0;
}
