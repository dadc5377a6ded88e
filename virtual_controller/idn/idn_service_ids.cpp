/*
 * Gives each laser a service id from 1 to 255 and keeps the pairs in a text file. The table does
 * the numbering and the text form in memory; the book around it adds the lock, the file and the
 * right to write. A start calls assign on the book, which reads the file the first time, lets the
 * table choose ids, reports new ones if the file was damaged, and saves. Two flags steer saving:
 * one forces a second read once the process gains the folder, the other forbids writing over a
 * file that could not be moved away.
 */
#include "virtual_controller/idn/idn_service_ids.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <system_error>

#include "core/damaged_file.hpp"
#include "core/log.hpp"
#include "platform/file_replace.hpp"

namespace orvane_link::virtual_controller {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxIds = 255;
// A controller id longer than this is served, but its id is not kept. It is
// the last field of its line, so it may hold tabs, but no other control byte.
constexpr std::size_t kMaxLaserBytes = 1024;
// A full table fits well within this: 255 lines of at most 1050 bytes (3 digits, tab, 20 digits,
// tab, 1024 bytes, line end) come to 267750 bytes plus the header.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;
constexpr std::string_view kHeader =
    "# IDN service ids of the lasers: service id, a tab, when it was last served (a count), a tab, "
    "controller id\n";

// Both parseLine() and format() ask this, so a line that would be refused on reading is not
// written in the first place. A line feed inside an id would otherwise split its entry in two.
bool storable(std::string_view laser) {
    if (laser.empty() || laser.size() > kMaxLaserBytes) return false;
    return std::none_of(laser.begin(), laser.end(), [](char ch) {
        // Where char is signed, bytes from 0x80 up are negative and would count as control bytes;
        // the cast lets UTF-8 ids through.
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
}

template <typename T>
bool readNumber(std::string_view text, T& value) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits.
    if (text.empty() || text.size() > 20) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole field must be used up: "12x" parses as 12 but stops at the x, so it is refused.
    // Too large a number comes back as an error in ec.
    return ec == std::errc() && end == text.data() + text.size();
}

bool blankOrComment(std::string_view line) {
    const auto first = line.find_first_not_of(" \t");
    return first == std::string_view::npos || line[first] == '#';
}

// One entry line: "<id>\t<served>\t<laser>".
std::optional<IdnServiceIdEntry> parseLine(std::string_view line) {
    // Only the first two tabs separate fields. "12<tab>40<tab>lab<tab>left" gives id 12, count 40
    // and a laser id that keeps its own tab.
    const auto tab1 = line.find('\t');
    if (tab1 == std::string_view::npos) return std::nullopt;
    const auto tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) return std::nullopt;
    unsigned id = 0;
    IdnServiceIdEntry entry;
    if (!readNumber(line.substr(0, tab1), id) || id < 1 || id > kMaxIds) return std::nullopt;
    if (!readNumber(line.substr(tab1 + 1, tab2 - tab1 - 1), entry.lastServed)) return std::nullopt;
    entry.laser = std::string(line.substr(tab2 + 1));
    if (!storable(entry.laser)) return std::nullopt;
    entry.serviceId = static_cast<std::uint8_t>(id);
    return entry;
}

}  // namespace

std::vector<std::uint8_t> IdnServiceIdTable::assign(const std::vector<std::string>& lasers) {
    const std::size_t count = std::min(lasers.size(), kMaxIds);
    std::vector<std::uint8_t> ids(count, 0);
    // One count stands for the whole start: every laser served by it gets the same value, which
    // also marks entries that must not be evicted below.
    const std::uint64_t now = ++served_;
    std::set<std::uint8_t> given;
    std::set<std::string_view> named;
    // Known lasers first, so that a new one never takes the id of a laser
    // served by this same start.
    for (std::size_t k = 0; k < count; ++k) {
        // A repeated name is skipped and keeps 0 here, so the second pass can tell it from the
        // first mention.
        if (!named.insert(lasers[k]).second) continue;
        for (auto& e : entries_) {
            if (e.laser != lasers[k]) continue;
            e.lastServed = now;
            ids[k] = e.serviceId;
            given.insert(e.serviceId);
        }
    }
    named.clear();
    for (std::size_t k = 0; k < count; ++k) {
        const bool first = named.insert(lasers[k]).second;
        if (ids[k] != 0 && first) continue;
        // Ids given to repeated names have no entry in the table, so both sets are needed to know
        // what is in use.
        std::set<std::uint8_t> held(given);
        for (const auto& e : entries_) held.insert(e.serviceId);
        std::uint8_t id = 0;
        // Lowest free id: with 1, 2 and 4 held, the result is 3. With all 255 held, id stays 0.
        // The counter is wider than a byte, so it can pass 255 and end the loop.
        for (unsigned candidate = 1; candidate <= kMaxIds && id == 0; ++candidate)
            if (held.count(static_cast<std::uint8_t>(candidate)) == 0) id = static_cast<std::uint8_t>(candidate);
        if (!first) {
            // Named twice: an id of this start alone, none a known laser holds if one is left.
            for (unsigned candidate = 1; candidate <= kMaxIds && id == 0; ++candidate)
                if (given.count(static_cast<std::uint8_t>(candidate)) == 0) id = static_cast<std::uint8_t>(candidate);
            // No entry is stored, so the id is forgotten after this call. With an empty table, A,
            // A, B get 1, 2 and 3, and only A with 1 and B with 3 are kept.
            ids[k] = id;
            given.insert(id);
            continue;
        }
        if (id != 0) {
            entries_.push_back({lasers[k], id, now});
        } else {
            // All held: the laser served longest ago, and not by this start, gives its id up.
            auto oldest = entries_.end();
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                // The second test matters when a repeated name has borrowed the id of a known
                // laser: that id is already in use for this start although its entry looks old.
                if (it->lastServed == now || given.count(it->serviceId) != 0) continue;
                // The strict comparison leaves the lowest id as the choice among entries with
                // equal counts, since older entries stand in id order.
                if (oldest == entries_.end() || it->lastServed < oldest->lastServed) oldest = it;
            }
            if (oldest == entries_.end()) continue;  // cannot be: at most 255 lasers a start
            *oldest = {lasers[k], oldest->serviceId, now};
            // The entry was overwritten in place, so its id is unchanged. The laser that held it
            // is now unknown and would be numbered as new when it returns.
            id = oldest->serviceId;
        }
        ids[k] = id;
        given.insert(id);
    }
    std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.serviceId < b.serviceId; });
    return ids;
}

// Entries already here win on either clash. If A holds 1 here and the other table has B with 1 and
// C with 2, B is dropped and C is added.
void IdnServiceIdTable::adopt(const IdnServiceIdTable& other) {
    for (const auto& theirs : other.entries_) {
        const bool known = std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) {
            return e.laser == theirs.laser || e.serviceId == theirs.serviceId;
        });
        if (!known) entries_.push_back(theirs);
    }
    // The next start must count higher than every adopted entry, or eviction would misjudge which
    // laser was served longest ago.
    served_ = std::max(served_, other.served_);
    std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.serviceId < b.serviceId; });
}

std::optional<std::uint8_t> IdnServiceIdTable::idOf(std::string_view laser) const {
    for (const auto& e : entries_)
        if (e.laser == laser) return e.serviceId;
    return std::nullopt;
}

std::string IdnServiceIdTable::format() const {
    std::string text(kHeader);
    for (const auto& e : entries_) {
        if (!storable(e.laser)) continue;
        text += std::to_string(static_cast<unsigned>(e.serviceId)) + "\t" + std::to_string(e.lastServed) + "\t" +
                e.laser + "\n";
    }
    return text;
}

IdnServiceIdTable IdnServiceIdTable::parse(std::string_view text, orvane::data_file::Damage& damage) {
    IdnServiceIdTable table;
    const auto lines = orvane::data_file::splitLines(text);
    for (const auto& [number, line] : lines.whole) {
        if (blankOrComment(line)) continue;
        const auto entry = parseLine(line);
        if (!entry) {
            damage.add(number, "is not a service id (1 to 255), a tab, a count, a tab and a controller id");
            continue;
        }
        // The first line to name a laser or an id wins; later ones are reported and dropped.
        if (table.idOf(entry->laser)) {
            damage.add(number, "names a controller a second time");
            continue;
        }
        const bool idTaken = std::any_of(table.entries_.begin(), table.entries_.end(),
                                         [&](const auto& e) { return e.serviceId == entry->serviceId; });
        if (idTaken) {
            damage.add(number, "gives service id " + std::to_string(static_cast<unsigned>(entry->serviceId)) +
                                   " a second time");
            continue;
        }
        // Raised only by accepted lines: after id 3 with count 7, a second line for id 3 with
        // count 9 leaves this at 7.
        table.served_ = std::max(table.served_, entry->lastServed);
        table.entries_.push_back(*entry);
    }
    // A line without its end is not entered even if it has all three fields, because a shortened
    // controller id would pass for a different laser.
    if (lines.cut != 0) damage.add(lines.cut, "has no line end: it was cut short");
    std::sort(table.entries_.begin(), table.entries_.end(),
              [](const auto& a, const auto& b) { return a.serviceId < b.serviceId; });
    return table;
}

IdnServiceIds::IdnServiceIds(IdnServiceIdFile file) : file_(std::move(file)) {}

std::vector<std::uint8_t> IdnServiceIds::assign(const std::vector<std::string>& lasers) {
    std::lock_guard lock(mutex_);
    if (!read_) {
        // Set before the attempt, so a failed read is not repeated at each start.
        read_ = true;
        // Asked before reading: if the folder becomes ours during the read, this stays false and
        // save() reads the file again.
        const bool holder = file_.mayWrite && file_.mayWrite();
        if (!file_.path.empty()) read(table_);
        readAsHolder_ = holder;
    }
    // The copy is needed because assign() adds and replaces entries, after which new lasers look
    // known.
    const IdnServiceIdTable before = table_;
    auto ids = table_.assign(lasers);
    if (damaged_) sayNewIds(before, lasers, ids);
    save();
    return ids;
}

void IdnServiceIds::sayNewIds(const IdnServiceIdTable& before, const std::vector<std::string>& lasers,
                              const std::vector<std::uint8_t>& ids) {
    std::string given;
    std::set<std::string_view> named;
    // Bounded by ids, which can be shorter than lasers: assign() stops at 255.
    for (std::size_t k = 0; k < ids.size(); ++k) {
        if (ids[k] == 0 || before.idOf(lasers[k]) || !named.insert(lasers[k]).second) continue;
        given += (given.empty() ? "" : ", ") + lasers[k] + " now has service id " +
                 std::to_string(static_cast<unsigned>(ids[k]));
    }
    if (!given.empty())
        orvane::data_file::reportDamageCost("[IDN]", file_.path, "Lasers given a new service id: " + given + ".");
}

std::optional<std::uint8_t> IdnServiceIds::idOf(std::string_view laser) const {
    std::lock_guard lock(mutex_);
    return table_.idOf(laser);
}

// Fills the given table with the lines that were whole. It leaves that table untouched if the file
// is missing or cannot be read at all.
IdnServiceIds::Disk IdnServiceIds::read(IdnServiceIdTable& into) {
    const auto& path = file_.path;
    const auto file = orvane::platform::readWholeFile(path, kMaxFileBytes);
    if (file.status == orvane::platform::FileReadStatus::Missing) return Disk::Missing;
    const bool holder = file_.mayWrite && file_.mayWrite();
    if (file.status == orvane::platform::FileReadStatus::Ok) {
        orvane::data_file::Damage damage;
        into = IdnServiceIdTable::parse(file.contents, damage);
        if (!damage.any()) return Disk::Read;
        damaged_ = true;
        const std::string kept = "the lasers whose lines were whole keep their service ids";
        // Leaves leftAlone_ unset, so this process can still read, set aside and save the file if
        // it later comes to hold the folder.
        if (!holder) {
            // Another program holds the folder: the file is its to mend.
            orvane::data_file::reportDamaged("[IDN]", path, damage.describe(),
                                             kept + "; it is left as it is for the program that holds the data folder");
            return Disk::Damaged;
        }
        std::string why;
        const auto aside = orvane::data_file::setAside(path, why);
        if (!aside) {
            // From here on save() returns early, which keeps the damaged file from being
            // overwritten.
            leftAlone_ = true;
            orvane::data_file::reportDamaged("[IDN]", path, damage.describe(),
                                             kept + "; it could not be set aside (" + why +
                                                 "), so it is left as it is and the ids given now are not saved.");
            return Disk::Damaged;
        }
        orvane::data_file::reportDamaged("[IDN]", path, damage.describe(),
                                         "it was set aside as " + aside->string() + "; " + kept + ".");
        return Disk::Damaged;
    }
    const std::string named = "[IDN] Cannot use the service ids in " + path.string() + " (" + file.reason + ")";
    if (!holder) {
        orvane::log::logError(named + "; the ids given now are not saved");
        return Disk::Damaged;
    }
    std::string why;
    const auto aside = orvane::data_file::setAside(path, why);
    if (!aside) {
        leftAlone_ = true;
        orvane::log::logError(named + "; it could not be set aside (" + why +
                              "), so it is left as it is and the ids given now are not saved");
        return Disk::Damaged;
    }
    orvane::log::logError(named + "; it was set aside as " + aside->string() +
                          " and lasers are given service ids afresh");
    return Disk::Damaged;
}

void IdnServiceIds::save() {
    // The right to write is asked at each save because it can change while the program runs.
    if (file_.path.empty() || leftAlone_ || !file_.mayWrite || !file_.mayWrite()) return;
    if (!readAsHolder_) {
        // This process has just come to hold the folder: what the program
        // that held it kept stays, unless it clashes with an id given here.
        IdnServiceIdTable onDisk;
        read(onDisk);
        table_.adopt(onDisk);
        readAsHolder_ = true;
        // The read just above may have found a damaged file that would not move. Its whole lines
        // have been adopted in memory, but nothing may be written.
        if (leftAlone_) return;
    }
    if (file_.save) {
        file_.save(file_.path.string(), table_.format());
        return;
    }
    const auto written = orvane::platform::replaceFileContents(file_.path, table_.format());
    if (!written.ok) {
        orvane::log::logError("[IDN] Cannot save the service ids to " + file_.path.string() + ": " + written.error +
                              "; they hold while the program runs");
    }
}

std::shared_ptr<IdnServiceIds> idnServiceIdsFor(
    const std::string& folder, const std::function<bool()>& mayWrite,
    const std::function<bool(const std::string&, const std::string&)>& save) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<IdnServiceIds>> books;
    std::lock_guard lock(mutex);
    // Creates an empty pointer for a folder seen for the first time; it is filled below under the
    // same lock, so two hosts starting together share one book.
    auto& book = books[folder];
    if (!book) {
        IdnServiceIdFile file;
        // With no folder the path and mayWrite stay unset, so assign() skips reading and save()
        // returns at once.
        if (!folder.empty()) {
            file.path = fs::path(folder) / kIdnServiceIdFileName;
            file.mayWrite = mayWrite;
            file.save = save;
        }
        book = std::make_shared<IdnServiceIds>(std::move(file));
    }
    return book;
}

}  // namespace orvane_link::virtual_controller
