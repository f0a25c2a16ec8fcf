// The index of one file: what it counts, and reads that seek through it
// returning exactly what a scan of the whole file would.
#include "OpcFileCatalogue.h"
#include "OpcFileIndex.h"

#include "FileHostTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace FileHostTest;

namespace {

struct Expected
{
    ULONGLONG time;
    double value;
    DWORD quality;
};

// What a read of [low, high] must return, from the accepted values in time order.
std::vector<Expected> Reference(const std::vector<Expected>& values, ULONGLONG low, ULONGLONG high, size_t cap,
                                bool fromHigh)
{
    std::vector<Expected> before, inside, after;
    for (const Expected& v : values)
    {
        if (v.time < low) before.assign(1, v);
        else if (v.time <= high) inside.push_back(v);
        else if (after.empty()) after.push_back(v);
    }
    if (inside.size() > cap && fromHigh)
    {
        // The values nearest high, bounded by the one before them.
        before.assign(1, inside[inside.size() - cap - 1]);
        inside.erase(inside.begin(), inside.end() - static_cast<ptrdiff_t>(cap));
    }
    else if (inside.size() > cap)
    {
        inside.resize(cap);
        after.clear();
    }
    before.insert(before.end(), inside.begin(), inside.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
}

void ExpectSamples(const std::vector<Expected>& expected, const OpcFileSamples& read, const std::string& context)
{
    const std::vector<OpcFileSample>& samples = read.values;
    ASSERT_EQ(expected.size(), samples.size()) << context;
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(expected[i].time, samples[i].time) << context << " #" << i;
        EXPECT_EQ(expected[i].value, samples[i].number) << context << " #" << i;
        EXPECT_EQ(expected[i].quality, samples[i].quality) << context << " #" << i;
    }
}

// A wide file of 40 lines a second apart: A on every line (quality cycling
// good, uncertain, bad), B on every 7th line only, with malformed and
// out-of-order lines in between that the index must skip at every seek.
struct WideFile
{
    std::string text = "time,A,A quality,B\n";
    std::vector<Expected> a, b;

    WideFile()
    {
        static const char* const kWords[] = {"good", "uncertain", "bad"};
        static const DWORD kQualities[] = {0xC0, 0x40, 0x00};
        for (int i = 0; i < 40; ++i)
        {
            const ULONGLONG time = kBase + i * kSecond;
            const bool hasB = i % 7 == 3;
            text += IsoTime(time) + "," + std::to_string(i) + "," + kWords[i % 3] + "," +
                    (hasB ? std::to_string(1000 + i) : "") + "\n";
            a.push_back({time, double(i), kQualities[i % 3]});
            if (hasB) b.push_back({time, 1000.0 + i, 0xC0});
            if (i % 5 == 2) text += IsoTime(time) + ",broken,good,\n";
            if (i % 9 == 4) text += IsoTime(time - 3 * kSecond) + ",-1,good,-1\n";  // out of order
            if (i == 20) text += "\n";
        }
    }
};

TEST(FileIndex, CountsMalformedLinesWithTheirNumbers)
{
    CScratchFolder folder;
    const WideFile file;
    ASSERT_TRUE(folder.Write(L"wide.csv", file.text));
    COpcFileIndex index(folder / L"wide.csv", 4);
    ASSERT_TRUE(index.Build()) << index.FileProblem();
    EXPECT_EQ(40u, index.AcceptedLines());
    EXPECT_EQ(8u + 4u, index.MalformedLines());  // 8 broken numbers, 4 lines out of order
    EXPECT_EQ(kBase, index.FirstTime());
    EXPECT_EQ(kBase + 39 * kSecond, index.LastTime());
    ASSERT_FALSE(index.Problems().empty());
    EXPECT_EQ(5u, index.Problems()[0].line);  // the header, the lines of 0, 1 and 2, then the broken one
    EXPECT_NE(std::string::npos, index.Problems()[0].text.find("'A' is not a number"));
    EXPECT_EQ(COpcFileIndex::kProblemsKept, index.Problems().size());
}

TEST(FileIndex, SeekingReadsEqualAScanAtEveryBoundary)
{
    CScratchFolder folder;
    const WideFile file;
    ASSERT_TRUE(folder.Write(L"wide.csv", file.text));
    // Checkpoints every 1, 4 and 16 accepted lines: ranges start and end on,
    // before and after each of them, and beyond both ends of the file.
    for (size_t every : {1u, 4u, 16u})
    {
        COpcFileIndex index(folder / L"wide.csv", every);
        ASSERT_TRUE(index.Build());
        for (int low = -2; low <= 41; ++low)
        {
            for (int high = low; high <= 42; high += 3)
            {
                const ULONGLONG lo = kBase + low * kSecond, hi = kBase + high * kSecond;
                for (size_t column : {0u, 1u})
                {
                    OpcFileSamples samples;
                    ASSERT_TRUE(index.Read(column, {lo, hi, false}, 1000, samples));
                    ExpectSamples(Reference(column == 0 ? file.a : file.b, lo, hi, 1000, false), samples,
                                  "every " + std::to_string(every) + " column " + std::to_string(column) + " [" +
                                      std::to_string(low) + ", " + std::to_string(high) + "]");
                }
            }
        }
    }
}

TEST(FileIndex, CappedReadsKeepTheValuesNearestTheirStart)
{
    CScratchFolder folder;
    const WideFile file;
    ASSERT_TRUE(folder.Write(L"wide.csv", file.text));
    COpcFileIndex index(folder / L"wide.csv", 4);
    ASSERT_TRUE(index.Build());
    const ULONGLONG lo = kBase + 5 * kSecond, hi = kBase + 30 * kSecond;
    for (bool fromHigh : {false, true})
    {
        for (size_t cap : {1u, 5u, 12u})
        {
            OpcFileSamples samples;
            ASSERT_TRUE(index.Read(0, {lo, hi, fromHigh}, cap, samples));
            ExpectSamples(Reference(file.a, lo, hi, cap, fromHigh), samples,
                          std::string(fromHigh ? "from high" : "from low") + " cap " + std::to_string(cap));
        }
    }
}

TEST(FileIndex, FilesWithoutValuesAndFilesThatCannotBeServed)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.Write(L"empty.csv", ""));
    ASSERT_TRUE(folder.Write(L"header.csv", "time,value\n"));
    ASSERT_TRUE(folder.Write(L"nothing.csv", "time\n2020-01-01T00:00:00Z\n"));
    for (const wchar_t* name : {L"empty.csv", L"header.csv"})
    {
        COpcFileIndex index(folder / name);
        ASSERT_TRUE(index.Build()) << index.FileProblem();
        EXPECT_TRUE(index.IsEmpty());
        OpcFileSamples samples;
        EXPECT_TRUE(index.Read(0, {0, ~0ULL >> 1, false}, 10, samples));
        EXPECT_TRUE(samples.values.empty());
    }
    COpcFileIndex nothing(folder / L"nothing.csv");
    EXPECT_FALSE(nothing.Build());
    EXPECT_NE(std::string::npos, nothing.FileProblem().find("line 1")) << nothing.FileProblem();
    COpcFileIndex missing(folder / L"missing.csv");
    EXPECT_FALSE(missing.Build());
    EXPECT_FALSE(missing.FileProblem().empty());
}

TEST(FileIndex, AChangedFileIsIndexedAgainAtTheNextRead)
{
    CScratchFolder folder;
    const std::string first = "2020-01-01T00:00:00Z,1\n2020-01-01T00:00:01Z,2\n";
    ASSERT_TRUE(folder.Write(L"grows.csv", first));
    CKeptLog log;
    COpcFileCatalogue catalogue(log, 1);
    ASSERT_TRUE(catalogue.Load(folder.Path()));
    ASSERT_EQ(1u, catalogue.Items().size());
    const OpcFileRange everything = {kBase, kBase + 100 * kSecond, false};
    OpcFileSamples samples;
    ASSERT_TRUE(catalogue.Read(1, everything, 100, samples));
    EXPECT_EQ(2u, samples.values.size());

    // Appended lines and a rewritten value: the size and the write time change.
    ASSERT_TRUE(folder.Write(L"grows.csv", "2020-01-01T00:00:00Z,7\n2020-01-01T00:00:01Z,2\n"
                                           "2020-01-01T00:00:02Z,3\nbad\n"));
    samples = OpcFileSamples();
    ASSERT_TRUE(catalogue.Read(1, everything, 100, samples));
    ASSERT_EQ(3u, samples.values.size());
    EXPECT_EQ(7.0, samples.values[0].number);
    EXPECT_EQ(kBase + 2 * kSecond, samples.values[2].time);
    EXPECT_TRUE(log.Has("grows.csv: changed; indexed again")) << log.lines.size();
    EXPECT_TRUE(log.Has("grows.csv:4: skipped: no time in the first field"));

    // A file that went away serves nothing, and says so.
    ASSERT_TRUE(DeleteFileW((folder / L"grows.csv").c_str()));
    samples = OpcFileSamples();
    EXPECT_FALSE(catalogue.Read(1, everything, 100, samples));
    EXPECT_TRUE(samples.values.empty());
    EXPECT_TRUE(log.Has("grows.csv: cannot be opened for reading; no values until it can be read"));
}

} // namespace
