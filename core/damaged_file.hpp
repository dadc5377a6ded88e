#pragma once
// The one rule by which the programs read the files they keep in the data
// folder (the IDN service ids, the GUI's choices, the AVB settings). A line
// is whole when it ends in a line end and holds every field its file asks
// for, each in range; any other line is damaged. A damaged line is dropped
// and the whole lines are kept, so that a file cut short (a copy cut off, a
// hand edit) costs only what it lost. The program that holds the data folder
// sets a damaged file aside, renamed beside it under a name that says so
// (never deleted, never written over), and writes what the whole lines said
// anew; the damage and what it cost are said in the log and kept for the
// GUI's window.
//
// Threads: any. The notices have one mutex of their own, taken alone and
// never held while logging or touching the disk.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::data_file {

struct Line {
    std::size_t number = 0;  // from 1; every line counts
    std::string_view text;   // without its line end (LF, or CR LF)
};

struct Lines {
    std::vector<Line> whole;  // the lines that end in a line end
    std::size_t cut = 0;      // the number of a last line without one; 0: none
};

// `text` cut into lines. A last line without a line end is not whole.
Lines splitLines(std::string_view text);

// What is wrong with a file, line by line.
class Damage {
public:
    void add(std::size_t line, std::string_view what);
    bool any() const { return count_ != 0; }
    // "line 3 has no line end; line 5 has no tab", the first few only.
    std::string describe() const;

private:
    std::vector<std::string> first_;
    std::size_t count_ = 0;
};

// Renames `path` to a free name beside it: "NAME.damaged", then
// "NAME.damaged.2" and on; a name already taken is never written over. The
// new path, or nothing with `error` set.
std::optional<std::filesystem::path> setAside(const std::filesystem::path& path, std::string& error);

// Says of the damaged file `path` (in the log, under `tag`) what is wrong and
// how it was dealt with, and keeps the sentence for the window:
// "<file> was damaged (<damage>): <dealt>".
void reportDamaged(std::string_view tag, const std::filesystem::path& path, const std::string& damage,
                   const std::string& dealt);
// Adds to what was said of `path` the sentence `cost` (what the damage cost,
// once it is known), in the log and in the window's notice.
void reportDamageCost(std::string_view tag, const std::filesystem::path& path, const std::string& cost);

struct Notice {
    std::filesystem::path path;
    std::string text;
};
// One sentence per damaged file found in this run, for the window.
std::vector<Notice> damagedFileNotices();
// Tests: forgets the notices.
void clearDamagedFileNoticesForTesting();

}  // namespace orvane::data_file
