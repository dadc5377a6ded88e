/*
 * Checks how lasers get service ids from 1 to 255 and keep them from one program start to the
 * next. The table tests treat a call to assign as one start and compare the ids position by
 * position, then send the table through its text form with format and parse. The book tests keep
 * that text in a file of a temporary folder, with a holder function that says whether the book may
 * write. Later steps build on the ids, counts and files left by earlier ones, so their order
 * matters. Damage found while reading is followed into the log and the notices.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support/core/log_capture.hpp"
#include "test_support/temp_dir.hpp"
#include "virtual_controller/idn/idn_service_ids.hpp"

namespace {

using namespace orvane_link::virtual_controller;
namespace fs = std::filesystem;

using Lasers = std::vector<std::string>;
using Ids = std::vector<std::uint8_t>;

// One program start: the id at a position in expected belongs to the laser at the same position in
// lasers.
struct Start {
    Lasers lasers;
    Ids expected;
};

// The starts run in order on one table, so an expected id can depend on every start before it in
// the case.
struct AssignCase {
    const char* name;
    std::vector<Start> starts;
};

// Both ends are included: numbered("L", 1, 255) gives L1 to L255, enough to hold all the ids.
Lasers numbered(const char* prefix, int first, int last) {
    Lasers lasers;
    for (int k = first; k <= last; ++k) lasers.push_back(prefix + std::to_string(k));
    return lasers;
}

Ids range(int first, int last) {
    Ids ids;
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop up to 255
    // would not end.
    for (int k = first; k <= last; ++k) ids.push_back(static_cast<std::uint8_t>(k));
    return ids;
}

TEST(IdnServiceIdTable, EachLaserKeepsItsId) {
    // When all ids are held, the laser whose last start lies furthest back loses its id, and among
    // equals the lowest id goes. After L1 to L255, a start with L1 and L3 leaves L2 the oldest, so
    // X gets 2; Y and Z then get 4 and 5, since 1 and 3 were served later. In the case of the
    // laser named twice, the second A borrows 2, C takes 2 at the next start, and the second A
    // then gets 4 because B still holds 3.
    const AssignCase cases[] = {
        {"the first start numbers in order", {{{"A", "B", "C"}, {1, 2, 3}}}},
        {"a laser that leaves moves no id", {{{"A", "B"}, {1, 2}}, {{"B"}, {2}}, {{"A", "B"}, {1, 2}}}},
        {"a new laser takes the lowest id no known laser holds",
         {{{"A", "B", "C"}, {1, 2, 3}}, {{"C", "D"}, {3, 4}}, {{"E", "B"}, {5, 2}}, {{"A", "D"}, {1, 4}}}},
        {"the order the lasers come in moves no id", {{{"A", "B"}, {1, 2}}, {{"B", "A"}, {2, 1}}}},
        {"a new laser before a known one does not take its id", {{{"A", "B"}, {1, 2}}, {{"C", "B"}, {3, 2}}}},
        {"a laser named twice: the second gets an id for that start alone",
         {{{"A", "A", "B"}, {1, 2, 3}}, {{"C"}, {2}}, {{"A", "A"}, {1, 4}}}},
        {"all 255 held: the laser served longest ago gives its id up",
         {{numbered("L", 1, 255), range(1, 255)},
          {{"L1", "L3"}, {1, 3}},
          {{"X"}, {2}},
          {{"Y", "Z"}, {4, 5}},
          {{"X", "L1", "W"}, {2, 1, 6}}}},
        {"all 255 served at once, then a new one",
         {{numbered("L", 1, 255), range(1, 255)}, {numbered("M", 1, 2), {1, 2}}, {{"L1", "L2"}, {3, 4}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new table for each case, so no ids carry over from the case before.
        IdnServiceIdTable table;
        for (std::size_t k = 0; k < c.starts.size(); ++k) {
            SCOPED_TRACE("start " + std::to_string(k + 1));
            EXPECT_EQ(table.assign(c.starts[k].lasers), c.starts[k].expected);
        }
        // Ids run from 1 to 255, so a larger table would mean that two lasers share one or that a
        // replaced laser was left in.
        EXPECT_LE(table.entries().size(), 255u);
    }
}

TEST(IdnServiceIdTable, ReadsBackWhatItWrites) {
    IdnServiceIdTable table;
    table.assign({"001122AABBCC", "with space ", "#hash"});
    table.assign({"with space ", "tab\there"});
    // Not kept: a line end or a control byte would not read back whole.
    table.assign({"line\nend", std::string(2000, 'x')});
    orvane::data_file::Damage damage;
    const auto back = IdnServiceIdTable::parse(table.format(), damage);
    ASSERT_FALSE(damage.any()) << damage.describe() << "\n" << table.format();
    // Three lasers from the first start and "tab\there" from the second; neither name of the third
    // start is kept, the 2000 characters included.
    EXPECT_EQ(back.entries().size(), 4u);
    // These names are hard on the text form: a trailing space must survive, a leading # must not
    // make the line a comment, and a tab inside the name must not end the last field.
    for (const char* laser : {"001122AABBCC", "with space ", "#hash", "tab\there"}) {
        SCOPED_TRACE(laser);
        // Two missing ids would also compare equal here, so the count of four above is needed as
        // well.
        EXPECT_EQ(back.idOf(laser), table.idOf(laser));
    }
    EXPECT_FALSE(back.idOf("line\nend"));
    // The laser served longest ago is still the one to give its id up.
    IdnServiceIdTable full = back;
    // Four lasers read back and 251 new ones hold all 255 ids. "001122AABBCC" and "#hash" were
    // both last served at the first start, so the lower id, 1, is the one to go. This works only
    // if the count of the last start is written and read back too.
    full.assign(numbered("N", 1, 251));
    EXPECT_EQ(full.assign({"Z"}), Ids{full.idOf("001122AABBCC").value()});
}

TEST(IdnServiceIdTable, ReadsCommentsBlankLinesAndCrLf) {
    orvane::data_file::Damage damage;
    // The fields are id, count and laser, split by tabs. The carriage return must be dropped, or
    // the first laser would be "A\r", and a line holding just a tab counts as blank.
    const auto table = IdnServiceIdTable::parse("# ids\r\n\r\n  # note\n7\t3\tA\r\n\t\n2\t9\tB\n", damage);
    EXPECT_FALSE(damage.any()) << damage.describe();
    EXPECT_EQ(table.idOf("A"), 7);
    EXPECT_EQ(table.idOf("B"), 2);
    IdnServiceIdTable::parse("", damage);
    EXPECT_FALSE(damage.any());
}

// A damaged line is left out and named; the whole lines are kept.
TEST(IdnServiceIdTable, KeepsTheWholeLinesOfADamagedFile) {
    using Kept = std::vector<std::pair<std::string, unsigned>>;
    const struct {
        const char* name;
        std::string text;
        Kept kept;
        std::string damage;
    } cases[] = {
        {"cut in the middle of a line", "1\t1\tA\n2\t1\t02", {{"A", 1}}, "line 2 has no line end: it was cut short"},
        {"cut after the id", "1\t1\tA\n3\t1\tC\n2\t1", {{"A", 1}, {"C", 3}}, "line 3 has no line end"},
        {"a field missing", "1\t1\tA\n2\t1\n3\t1\tC\n", {{"A", 1}, {"C", 3}}, "line 2 is not a service id (1 to 255)"},
        {"no controller", "1\t1\t\n2\t1\tB\n", {{"B", 2}}, "line 1 is not"},
        {"an id above 255", "1\t1\tA\n256\t1\tB\n3\t1\tC\n", {{"A", 1}, {"C", 3}}, "line 2 is not"},
        {"id 0", "1\t1\tA\n0\t1\tB\n", {{"A", 1}}, "line 2 is not"},
        {"spaces for tabs", "1 1 A\n", {}, "line 1 is not"},
        {"a count below 0", "1\t-1\tA\n", {}, "line 1 is not"},
        {"not a number", "01x\t1\tA\n", {}, "line 1 is not"},
        {"a count too large", "1\t99999999999999999999999\tA\n", {}, "line 1 is not"},
        {"a control byte", "1\t1\tA\x01\n2\t1\tB\n", {{"B", 2}}, "line 1 is not"},
        {"not text", "\x7f\x45LF\x02\x01", {}, "line 1 has no line end"},
        {"a controller twice", "1\t1\tA\n2\t1\tA\n", {{"A", 1}}, "line 2 names a controller a second time"},
        {"an id twice", "1\t1\tA\n# x\n1\t2\tB\n", {{"A", 1}}, "line 3 gives service id 1 a second time"},
        {"many damaged lines",
         std::string(10, '\n') + std::string("x\n", 2) + "x\nx\nx\nx\nx\n9\t1\tZ\n",
         {{"Z", 9}},
         "line 11 is not"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvane::data_file::Damage damage;
        const auto table = IdnServiceIdTable::parse(c.text, damage);
        ASSERT_TRUE(damage.any());
        EXPECT_EQ(damage.describe().rfind(c.damage, 0), 0u) << damage.describe();
        // The loop below looks only for the expected lasers; the size shows that no damaged line
        // slipped in.
        ASSERT_EQ(table.entries().size(), c.kept.size()) << table.format();
        for (const auto& [laser, id] : c.kept) EXPECT_EQ(table.idOf(laser), id) << laser;
    }
    // Six damaged lines: the description closes with a count of the last two instead of growing
    // with the file.
    orvane::data_file::Damage many;
    IdnServiceIdTable::parse("x\nx\nx\nx\nx\nx\n", many);
    EXPECT_TRUE(many.describe().ends_with("; and 2 more damaged lines")) << many.describe();
}

// The book of a data folder, as the program that holds it or the one that does not.
class IdnServiceIdBook : public ::testing::Test {
protected:
    fs::path file() const { return dir.path() / kIdnServiceIdFileName; }
    // The lambda refers to the caller's variable, so a test can change who holds the folder after
    // the book is made. That variable must outlive the book; a literal true would leave a dangling
    // reference.
    IdnServiceIds book(const bool& holder) const {
        return IdnServiceIds(IdnServiceIdFile{file(), [&holder] { return holder; }});
    }
    // Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
    // statement, so the text is on disk before a book reads it.
    void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }

    // The notices live outside the fixture, so without this a later test that counts them would
    // see those of an earlier one.
    void TearDown() override { orvane::data_file::clearDamagedFileNoticesForTesting(); }

    orvane::test::TempDir dir;
    orvane::test::LogCapture log;
    bool holds = true;
};

TEST_F(IdnServiceIdBook, TheHolderKeepsIdsAcrossStarts) {
    {
        auto first = book(holds);
        EXPECT_EQ(first.assign({"A", "B"}), (Ids{1, 2}));
    }
    auto second = book(holds);
    EXPECT_EQ(second.assign({"B"}), Ids{2});
    // C gets 3 and not 1: A is absent from this start, but its id was read from the file and is
    // still held.
    EXPECT_EQ(second.assign({"C", "B"}), (Ids{3, 2}));
    // The second book is still alive here, so its ids must have been saved by assign and not on
    // destruction.
    auto third = book(holds);
    EXPECT_EQ(third.assign({"A", "C"}), (Ids{1, 3}));
    EXPECT_TRUE(log.errorLines().empty());
}

TEST_F(IdnServiceIdBook, AProgramThatDoesNotHoldTheFolderReadsButNeverWrites) {
    holds = false;
    auto none = book(holds);
    EXPECT_EQ(none.assign({"A"}), Ids{1});
    EXPECT_FALSE(fs::exists(file()));

    write("5\t1\tB\n");
    auto reader = book(holds);
    EXPECT_EQ(reader.assign({"A", "B"}), (Ids{1, 5}));
    EXPECT_EQ(orvane::test::readFile(file()), "5\t1\tB\n");

    // The other program ends and this one takes the folder: what that one
    // kept stays, but for an id given here meanwhile (C's 1, now A's).
    write("1\t4\tC\n5\t4\tB\n6\t4\tD\n");
    holds = true;
    // A keeps 1, given while the folder was not held, and B and D hold 5 and 6 from the file, so
    // the lowest free id for E is 2. C has lost 1 and gets 3 from the next book.
    EXPECT_EQ(reader.assign({"E"}), Ids{2});
    auto next = book(holds);
    EXPECT_EQ(next.assign({"A", "B", "D", "E", "C"}), (Ids{1, 5, 6, 2, 3}));
    EXPECT_TRUE(log.errorLines().empty());
}

// B's line was cut short: A and C keep their ids, B is given one anew and
// said to be; the file is set aside whole and no stub is written back.
TEST_F(IdnServiceIdBook, ADamagedFileIsSetAsideAndTheLasersWhoseLinesWereWholeKeepTheirIds) {
    const std::string damaged = "3\t1\tC\n5\t1\tA\n4\t1\tB";
    write(damaged);
    auto holder = book(holds);
    // C and A keep 3 and 5 from their whole lines. B's old id 4 is lost with its line, so B gets
    // the lowest free one, 1.
    EXPECT_EQ(holder.assign({"A", "B", "C"}), (Ids{5, 1, 3}));
    EXPECT_EQ(orvane::test::readFile(file().string() + ".damaged"), damaged);
    const std::string written = orvane::test::readFile(file());
    // The first line is skipped. The rest is sorted by id, and the count has gone from 1 to 2 for
    // the lasers just served.
    EXPECT_EQ(written.substr(written.find('\n') + 1), "1\t2\tB\n3\t2\tC\n5\t2\tA\n");
    ASSERT_EQ(log.errorLines().size(), 2u);
    EXPECT_EQ(log.errorLines()[0], "[IDN] " + file().string() +
                                       " was damaged (line 3 has no line end: it was cut short): it was set aside as " +
                                       file().string() +
                                       ".damaged; the lasers whose lines were whole keep their service ids.");
    EXPECT_EQ(log.errorLines()[1], "[IDN] idn-service-ids.txt: Lasers given a new service id: B now has service id 1.");
    const auto notices = orvane::data_file::damagedFileNotices();
    ASSERT_EQ(notices.size(), 1u);
    // One notice joins what the log says in two lines.
    EXPECT_EQ(notices[0].text,
              "idn-service-ids.txt was damaged (line 3 has no line end: it was cut short): it was "
              "set aside as " +
                  file().string() +
                  ".damaged; the lasers whose lines were whole keep their service ids. Lasers given "
                  "a new service id: B now has service id 1.");
    EXPECT_EQ(book(holds).assign({"B", "C"}), (Ids{1, 3}));
    // Still two lines: the file written back reads without damage, so nothing new is reported.
    EXPECT_EQ(log.errorLines().size(), 2u);

    // A second damaged file does not replace the first one set aside.
    write("not ids");
    // No line of this file is whole, so C loses 3 and numbering begins again at 1.
    EXPECT_EQ(book(holds).assign({"C"}), Ids{1});
    EXPECT_EQ(orvane::test::readFile(file().string() + ".damaged"), damaged);
    EXPECT_EQ(orvane::test::readFile(file().string() + ".damaged.2"), "not ids");
}

TEST_F(IdnServiceIdBook, ADamagedFileIsLeftAsItIsByAProgramThatDoesNotHoldTheFolder) {
    write("garbage");
    holds = false;
    auto reader = book(holds);
    EXPECT_EQ(reader.assign({"A"}), Ids{1});
    EXPECT_EQ(orvane::test::readFile(file()), "garbage");
    EXPECT_FALSE(fs::exists(file().string() + ".damaged"));
    ASSERT_EQ(log.errorLines().size(), 2u);
    EXPECT_NE(log.errorLines()[0].find(file().string() + " was damaged (line 1 has no line end"), std::string::npos);
    EXPECT_NE(log.errorLines()[0].find("it is left as it is for the program that holds the data folder"),
              std::string::npos);
    // Once it holds the folder it sets the file aside before it saves.
    holds = true;
    // A keeps the id it was given before the folder was held, and this call is the first to write.
    EXPECT_EQ(reader.assign({"A"}), Ids{1});
    EXPECT_EQ(orvane::test::readFile(file().string() + ".damaged"), "garbage");
    EXPECT_EQ(book(holds).assign({"B", "A"}), (Ids{2, 1}));
}

TEST_F(IdnServiceIdBook, AFileThatCannotBeReadIsSetAside) {
    fs::create_directory(file());  // not a file: cannot be read
    auto holder = book(holds);
    EXPECT_EQ(holder.assign({"A"}), Ids{1});
    EXPECT_TRUE(fs::is_directory(file().string() + ".damaged"));
    // One error line here, where a damaged text file gave two in the tests above.
    ASSERT_EQ(log.errorLines().size(), 1u);
    EXPECT_NE(log.errorLines()[0].find("set aside as " + file().string() + ".damaged"), std::string::npos);
    // A's 1 comes back from disk, so moving the directory away freed the path for the save.
    EXPECT_EQ(book(holds).assign({"B", "A"}), (Ids{2, 1}));
}

TEST_F(IdnServiceIdBook, IdsThatCannotBeSavedHoldWhileTheProgramRuns) {
    // The folder "gone" is not created, so saving fails although the holder function says yes.
    IdnServiceIds lost(IdnServiceIdFile{dir.path() / "gone" / kIdnServiceIdFileName, [] { return true; }});
    EXPECT_EQ(lost.assign({"A", "B"}), (Ids{1, 2}));
    // B's 2 can only come from memory, as nothing reached the disk.
    EXPECT_EQ(lost.assign({"B"}), Ids{2});
    ASSERT_EQ(log.errorLines().size(), 2u);
    // Only the beginning is compared, because the reason after the colon depends on the system.
    EXPECT_EQ(log.errorLines()[0].rfind("[IDN] Cannot save the service ids to " +
                                            (dir.path() / "gone" / kIdnServiceIdFileName).string() + ": ",
                                        0),
              0u);
}

TEST(IdnServiceIdBooks, OneBookPerFolderForTheProcess) {
    orvane::test::TempDir dir;
    const auto a = idnServiceIdsFor(dir.path().string(), [] { return false; });
    // The holder function differs between the two calls, yet the book is the same: the folder
    // alone picks it.
    EXPECT_EQ(a, idnServiceIdsFor(dir.path().string(), [] { return true; }));
    EXPECT_NE(a, idnServiceIdsFor("", {}));
    EXPECT_EQ(idnServiceIdsFor("", {}), idnServiceIdsFor("", {}));
}

}  // namespace
