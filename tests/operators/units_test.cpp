// The unit record: its layout, what counts as one, and where readers find it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "operators/kvx.h"
#include "support/Meshes.h"
#include "support/TestFiles.h"

namespace {

// The record is ten 16-bit words: word 0 is a fixed marker, word 1 a layout number, words 2 to 5
// the grid step in millimetres as an IEEE double, and the last four words the file unit in
// millimetres. The "negative" case below flips bit 15 of word 9, so the file unit is stored the
// same way, least significant word first.
TEST(Units, RecordLayout) {
    const std::vector<unsigned short> record = kvx::MakeUnitRecord(0.5, 25.4);
    ASSERT_EQ(record.size(), 10u);
    EXPECT_EQ(record[0], 0x554B);
    EXPECT_EQ(record[1], 1);
    // 0.5 is 0x3FE0000000000000: least significant word first.
    EXPECT_EQ((std::vector<unsigned short>(record.begin() + 2, record.begin() + 6)),
              (std::vector<unsigned short>{0, 0, 0, 0x3FE0}));
    // ReadUnitRecord returns an empty optional for anything it rejects. A record it accepts is
    // marked as recorded, which separates it from the defaults GetUnits falls back to.
    const auto units = kvx::ReadUnitRecord(record);
    ASSERT_TRUE(units);
    EXPECT_EQ(units->gridStepMm, 0.5);
    EXPECT_EQ(units->fileUnitMm, 25.4);
    EXPECT_TRUE(units->recorded);
    // The step expressed in file units is the step divided by the unit: 0.5 mm over 25.4 mm gives
    // about 0.0197. The double comparison allows for rounding in that division.
    EXPECT_DOUBLE_EQ(units->StepInFileUnits(), 0.5 / 25.4);

    // Not a record: other sizes, words or lengths.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each entry is a named copy of the good record with one thing broken, and every one must be
    // rejected. Together they cover both sizes next to ten, a wrong marker, an unknown layout
    // number, a zero step, a negative unit, an infinite step and no words at all.
    for (const auto& [what,
                      block] : std::vector<std::
                                               pair<const char*, std::vector<
                                                                     unsigned short>>>{{"short", std::vector<unsigned short>(record
                                                                                                                                 .begin(),
                                                                                                                             record
                                                                                                                                     .begin() +
                                                                                                                                 9)},
                                                                                       {"long",
                                                                                        [&] {
                                                                                            // Eleven words: one trailing word too many is enough
                                                                                            // to reject the block.
                                                                                            auto b =
                                                                                                record;
                                                                                            b.push_back(
                                                                                                0);
                                                                                            return b;
                                                                                        }()},
                                                                                       {"magic",
                                                                                        [&] {
                                                                                            auto b =
                                                                                                record;
                                                                                            // A different value in word 0, so the marker check
                                                                                            // alone must reject it.
                                                                                            b[0] =
                                                                                                0x584B;
                                                                                            return b;
                                                                                        }()},
                                                                                       {"layout",
                                                                                        [&] {
                                                                                            auto b =
                                                                                                record;
                                                                                            // Layout 2 is refused; only layout 1, the one
                                                                                            // MakeUnitRecord writes, is accepted.
                                                                                            b[1] =
                                                                                                2;
                                                                                            return b;
                                                                                        }()},
                                                                                       {"zero step",
                                                                                        [&] {
                                                                                            auto b =
                                                                                                record;
                                                                                            // Four zero words decode to 0.0, and a step of zero
                                                                                            // is refused.
                                                                                            b[2] = b[3] =
                                                                                                b[4] = b
                                                                                                    [5] =
                                                                                                        0;
                                                                                            return b;
                                                                                        }()},
                                                                                       {"negative",
                                                                                        [&] {
                                                                                            auto b =
                                                                                                record;
                                                                                            // Setting bit 15 of the unit's most significant word
                                                                                            // flips its sign, making the file unit -25.4.
                                                                                            b[9] |=
                                                                                                0x8000;
                                                                                            return b;
                                                                                        }()},
                                                                                       {"infinite",
                                                                                        [&] {
                                                                                            auto b =
                                                                                                record;
                                                                                            // A top word of 0x7FF0 with the three lower words
                                                                                            // zero is the IEEE encoding of positive infinity.
                                                                                            // Non-finite steps are refused.
                                                                                            b[5] =
                                                                                                0x7FF0;
                                                                                            b[2] = b[3] =
                                                                                                b[4] =
                                                                                                    0;
                                                                                            return b;
                                                                                        }()},
                                                                                       {"empty",
                                                                                        {}}}) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(kvx::ReadUnitRecord(block));
    }
    // MakeUnitRecord throws on zero, negative and NaN steps and on steps far too large or too
    // small; 1e13 and 1e-13 both fail. The streamed value names the case that did not throw.
    for (const double bad : {0.0, -1.0, nan, 1e13, 1e-13})
        EXPECT_THROW(kvx::MakeUnitRecord(bad, 1.0), std::invalid_argument) << bad;
}

// The record is the file's last data block; the importer still hands it out among them.
TEST(Units, FoundAsTheLastDataBlock) {
    // Every case writes and then reads the same file in one private directory, which is removed
    // when the test ends.
    kvxtest::TempDir dir;
    // A plain twelve-triangle box gives each file a mesh besides its data blocks.
    MStlBase box = kvxtest::Box(1000, false);
    struct Case {
        const char* what;
        std::vector<std::vector<unsigned short>> blocks;
        bool found;
    };
    // The 0.01 and 10.0 here differ from the defaults checked below (0.001 and 1.0), so a found
    // record can be told from a fallback.
    const auto record = kvx::MakeUnitRecord(0.01, 10.0);
    // A record counts only as the final block. A record followed by another block is not found,
    // and a ten-word block of sevens has the record's size but fails the marker check.
    for (const Case& c :
         {Case{"none", {}, false}, Case{"alone", {record}, true},
          Case{"after a block", {{1, 2, 3}, record}, true},
          Case{"before a block", {record, {4}}, false},
          Case{"a block of its size only", {std::vector<unsigned short>(10, 7)}, false}}) {
        SCOPED_TRACE(c.what);
        // A fresh exporter per case overwrites u.kvx, so no case sees another's blocks.
        MStlOperatorKVXExport out;
        out.SetFileName(dir.wfile("u.kvx"));
        out.AddStl(&box, L"box");
        for (const auto& b : c.blocks)
            out.AddDataBlock(b);
        ASSERT_TRUE(out.Operate());
        MStlOperatorKVXImport in;
        in.SetFileName(dir.wfile("u.kvx"));
        ASSERT_TRUE(in.Operate());
        // The importer returns every block, the unit record included, in the order they were
        // added.
        EXPECT_EQ(in.GetNumberOfDataBlocks(), c.blocks.size());
        for (std::uint64_t i = 0; i < c.blocks.size(); ++i)
            EXPECT_EQ(in.GetDataBlockSize(i), c.blocks[i].size());
        // Asking for a block one past the end yields size 0 rather than an error.
        EXPECT_EQ(in.GetDataBlockSize(c.blocks.size()), 0u);
        // FindUnitRecord gives the index of the last block when that block parses as a unit
        // record, and nothing otherwise.
        const auto index = kvx::FindUnitRecord(in);
        EXPECT_EQ(index.has_value(), c.found);
        // Without a record, GetUnits returns recorded false, a 0.001 mm step and a 1 mm file unit.
        const kvx::Units units = kvx::GetUnits(in);
        EXPECT_EQ(units.recorded, c.found);
        EXPECT_EQ(units.gridStepMm, c.found ? 0.01 : 0.001);
        EXPECT_EQ(units.fileUnitMm, c.found ? 10.0 : 1.0);
        if (index) {
            EXPECT_EQ(*index, c.blocks.size() - 1);
            // The block at that index comes back word for word as it was written.
            EXPECT_EQ(in.GetDataBlock(*index), record);
        }
    }
}

}  // namespace
