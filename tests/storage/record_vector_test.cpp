// Values kept by record number: record n at [n], element 0 reserved, count() the highest
// record number, whatever count a damaged counter gives.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "storage/record_vector.h"

using duvo::record_vector;

namespace {

TEST(RecordVector, HoldsRecordsOneToCountAndNoneForACountBelowOne) {
    struct count_case {
        int asked;
        int held;
    };
    for (const count_case& c : {count_case{-32768, 0}, {-1, 0}, {0, 0}, {1, 1}, {32767, 32767}}) {
        SCOPED_TRACE(c.asked);
        record_vector<int> made(c.asked, 7);
        EXPECT_EQ(made.count(), c.held);
        EXPECT_EQ(made.empty(), c.held == 0);
        EXPECT_EQ(made.end() - made.begin(), c.held);  // element 0 is not one of them

        record_vector<int> grown;
        grown.resize(3, 5);
        grown.resize(c.asked, 9);
        EXPECT_EQ(grown.count(), c.held);
        for (int n = 1; n <= grown.count(); ++n) EXPECT_EQ(grown[n], n <= 3 ? 5 : 9) << n;
    }
}

TEST(RecordVector, RecordNIsAtNAndTheRecordsLieInOrderFromRecordOne) {
    record_vector<std::uint16_t> records;
    for (std::uint16_t n = 1; n <= 5; ++n) records.push_back(static_cast<std::uint16_t>(n * 10));
    ASSERT_EQ(records.count(), 5);
    for (int n = 1; n <= 5; ++n) EXPECT_EQ(records[n], n * 10);
    // records() is where a file's bytes go in one read: record 1 first.
    std::uint16_t read[5];
    std::memcpy(read, records.records(), sizeof read);
    EXPECT_EQ(std::vector<std::uint16_t>(read, read + 5),
              (std::vector<std::uint16_t>{10, 20, 30, 40, 50}));
    EXPECT_EQ(std::accumulate(records.begin(), records.end(), 0), 150);

    // Element 0 stands for no record: what it holds does not show among the records.
    records[0] = 999;
    EXPECT_EQ(std::accumulate(records.begin(), records.end(), 0), 150);
    record_vector<std::uint16_t> same;
    same.assign(5, 0);
    for (int n = 1; n <= 5; ++n) same[n] = static_cast<std::uint16_t>(n * 10);
    same[0] = 999;
    EXPECT_EQ(same, records);
}

}  // namespace
