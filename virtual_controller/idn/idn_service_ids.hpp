#pragma once
// Which IDN service id each laser is served under. Show software addresses a
// laser by its service id, so a laser keeps the id it was first given, while
// the program runs and across starts on the same data folder: another laser
// leaving the host, or missing at a start, moves no id. A new laser gets the
// lowest id no known laser holds; once all 255 are held, the id of the laser
// served longest ago is given again.
//
// The book lives above one start of the host (a route change or a power
// button restarts the host) and is kept in "idn-service-ids.txt" in the data
// folder: rewritten whole through the platform's replacement routine, and
// only while this process may write the folder. A file that cannot be read is
// named in the log and, by the holder, set aside under a new name before ids
// are given afresh: it is never read as empty, nor written over. A damaged
// one (a line cut short, a field missing or out of range) is read by the data
// folder's rule (core/damaged_file.hpp): the lasers whose lines were whole keep
// their ids, the holder sets it aside, and the lasers given new ids are said.
//
// Threads: any; each book has one mutex of its own, taken alone (the file is
// read and written under it).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/damaged_file.hpp"

namespace orvane_link::virtual_controller {

inline constexpr const char* kIdnServiceIdFileName = "idn-service-ids.txt";

struct IdnServiceIdEntry {
    std::string laser;  // the controller id
    std::uint8_t serviceId = 0;
    std::uint64_t lastServed = 0;  // a count of the starts; larger is later
};

// The ids alone, without a file.
class IdnServiceIdTable {
public:
    // The ids of the lasers one start serves (at most 255), in their order;
    // each is marked served now. A laser named twice gets, the second time,
    // an id for this start only.
    std::vector<std::uint8_t> assign(const std::vector<std::string>& lasers);

    // Takes in the entries of `other` whose laser and id are both unknown here.
    void adopt(const IdnServiceIdTable& other);

    const std::vector<IdnServiceIdEntry>& entries() const { return entries_; }
    std::optional<std::uint8_t> idOf(std::string_view laser) const;

    // The file's text: a comment line, then one line per laser, by id:
    // service id, a tab, when it was last served, a tab, the controller id.
    // A controller id that would not read back whole is left out.
    std::string format() const;
    // Reads what format() wrote ("#" lines and blank lines ignored, CR LF
    // accepted): the whole lines; each damaged line is left out and added to
    // `damage`.
    static IdnServiceIdTable parse(std::string_view text, orvane::data_file::Damage& damage);

private:
    std::vector<IdnServiceIdEntry> entries_;  // by service id
    std::uint64_t served_ = 0;                // the latest lastServed
};

struct IdnServiceIdFile {
    std::filesystem::path path;  // empty: the ids are kept in memory only
    // Whether this process may write the folder now; unset: never.
    std::function<bool()> mayWrite;
    // Writes the file (path, text), tried again while it fails; unset: written
    // once, a failure logged.
    std::function<bool(const std::string&, const std::string&)> save;
};

class IdnServiceIds {
public:
    explicit IdnServiceIds(IdnServiceIdFile file = {});
    IdnServiceIds(const IdnServiceIds&) = delete;
    IdnServiceIds& operator=(const IdnServiceIds&) = delete;

    // IdnServiceIdTable::assign on the book: read from the file at the first
    // call, saved after each call while this process may write.
    std::vector<std::uint8_t> assign(const std::vector<std::string>& lasers);
    std::optional<std::uint8_t> idOf(std::string_view laser) const;

private:
    enum class Disk { Missing, Read, Damaged };
    Disk read(IdnServiceIdTable& into);
    void save();
    // After a damaged file: says which lasers the last assign gave an id they
    // did not hold before.
    void sayNewIds(const IdnServiceIdTable& before, const std::vector<std::string>& lasers,
                   const std::vector<std::uint8_t>& ids);

    mutable std::mutex mutex_;
    IdnServiceIdFile file_;
    IdnServiceIdTable table_;
    bool read_ = false;
    // What is on disk was read, or set aside, while this process held the
    // folder: until then a save reads it again first and keeps its entries.
    bool readAsHolder_ = false;
    // A damaged file that could not be set aside: left as it is for the run.
    bool leftAlone_ = false;
    // A damaged file was read in this run: new ids are said.
    bool damaged_ = false;
};

// The book of one data folder, shared by every IDN host of the process so
// that ids outlive each host start; `mayWrite` and `save` of the first call
// are kept. An empty folder gives the process's book kept in memory only.
std::shared_ptr<IdnServiceIds> idnServiceIdsFor(
    const std::string& folder, const std::function<bool()>& mayWrite,
    const std::function<bool(const std::string&, const std::string&)>& save = {});

}  // namespace orvane_link::virtual_controller
