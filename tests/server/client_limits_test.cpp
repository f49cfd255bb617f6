// What one client may take of duvod, at given moments: the turns of its bucket, the new
// phrases of its hour, the table that remembers clients within its bound; and who the
// client of a request is, behind a trusted proxy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/client_limits.h"
#include "server/request_rules.h"

using namespace duvo;
using namespace std::chrono_literals;

namespace {

const limits_clock::time_point start = limits_clock::time_point(1000h);

}  // namespace

TEST(TurnBuckets, ABurstOfOneSecondsTurnsThenTheRateWithTheWaitTold) {
    turn_buckets buckets(4);
    unsigned wait = 0;
    for (int n = 0; n < 4; ++n) EXPECT_TRUE(buckets.take("192.0.2.1", start, wait)) << n;
    EXPECT_FALSE(buckets.take("192.0.2.1", start, wait));
    EXPECT_EQ(wait, 1u);
    // Another client has its own bucket.
    EXPECT_TRUE(buckets.take("192.0.2.2", start, wait));
    // A quarter of a second gives one turn back, and no more.
    EXPECT_TRUE(buckets.take("192.0.2.1", start + 250ms, wait));
    EXPECT_FALSE(buckets.take("192.0.2.1", start + 260ms, wait));
    // A long rest fills the bucket, never past one second's turns.
    for (int n = 0; n < 4; ++n) EXPECT_TRUE(buckets.take("192.0.2.1", start + 1h, wait)) << n;
    EXPECT_FALSE(buckets.take("192.0.2.1", start + 1h, wait));

    turn_buckets slow(1);
    EXPECT_TRUE(slow.take("192.0.2.1", start, wait));
    EXPECT_FALSE(slow.take("192.0.2.1", start + 100ms, wait));
    EXPECT_EQ(wait, 1u);
}

TEST(TurnBuckets, ClientsAtRestAreForgottenAndTheTableIsBounded) {
    turn_buckets buckets(10, 100);
    unsigned wait = 0;
    for (int n = 0; n < 1000; ++n)
        EXPECT_TRUE(buckets.take("198.51.100." + std::to_string(n), start, wait));
    EXPECT_EQ(buckets.clients(), 100u);
    // A second later every bucket is full again: the next look forgets them all.
    EXPECT_TRUE(buckets.take("192.0.2.1", start + 1s, wait));
    EXPECT_EQ(buckets.clients(), 1u);
}

TEST(LearningQuota, NoSpanOfTheWindowHoldsMoreThanTheQuota) {
    // A quota of 3 an hour: a tenth of an hour a slot.
    learning_quota quota(3, 1h);
    const std::string client = "192.0.2.1";
    std::vector<limits_clock::time_point> learned;
    // Whenever allowed, one new phrase: a minute apart, for five hours.
    for (auto now = start; now < start + 5h; now += 1min) {
        if (!quota.allows(client, now)) continue;
        quota.learned(client, now, 1);
        learned.push_back(now);
    }
    ASSERT_GE(learned.size(), 10u);
    for (std::size_t i = 0; i + 3 < learned.size(); ++i)
        EXPECT_GE(learned[i + 3] - learned[i], 1h) << "phrase " << i + 3;
    // Never much stricter than asked: three a window and its last slot.
    EXPECT_GE(learned.size(), 5 * 3 * 10 / 11);
    // Another client is not counted with this one.
    EXPECT_TRUE(quota.allows("192.0.2.2", start + 1h));
}

TEST(LearningQuota, AClientWhoseWindowPassedIsForgotten) {
    learning_quota quota(2, 1h, 10);
    for (int n = 0; n < 50; ++n) quota.learned("198.51.100." + std::to_string(n), start, 1);
    EXPECT_EQ(quota.clients(), 10u);
    EXPECT_TRUE(quota.allows("192.0.2.1", start + 2h));
    EXPECT_EQ(quota.clients(), 1u);
    EXPECT_EQ(learning_quota(0, 1h).allows("192.0.2.1", start), false);
}

TEST(ClientAddress, BehindTrustedProxiesTheAddressTheLastOfThemAppended) {
    const std::vector<std::string> proxies = {"127.0.0.1", "10.1.2.3"};
    struct case_ {
        std::string peer, forwarded, client;
    } cases[] = {
        // Not a proxy: its own address, whatever it says.
        {"192.0.2.9", "203.0.113.7", "192.0.2.9"},
        {"127.0.0.1", "", "127.0.0.1"},
        {"127.0.0.1", "203.0.113.7", "203.0.113.7"},
        // What the client wrote before the proxy's own entry counts for nothing.
        {"127.0.0.1", "198.51.100.1, 203.0.113.7", "203.0.113.7"},
        {"127.0.0.1", "198.51.100.1,203.0.113.7 ", "203.0.113.7"},
        // Two proxies: past the second to the one before it.
        {"127.0.0.1", "198.51.100.1, 203.0.113.7, 10.1.2.3", "203.0.113.7"},
        {"127.0.0.1", "10.1.2.3", "10.1.2.3"},
        // Not an address: the proxy that passed it on.
        {"127.0.0.1", "203.0.113.7, unknown", "127.0.0.1"},
        {"127.0.0.1", "198.51.100.1, nonsense, 10.1.2.3", "10.1.2.3"},
        {"127.0.0.1", "::ffff:203.0.113.7", "203.0.113.7"},
        {"127.0.0.1", "2001:DB8::1", "2001:db8::1"},
        {"127.0.0.1", "[2001:db8::1]", "2001:db8::1"},
    };
    for (const case_& c : cases)
        EXPECT_EQ(client_address(c.peer, c.forwarded, proxies), c.client)
            << c.peer << " / " << c.forwarded;
    EXPECT_EQ(canonical_address("nowhere.example"), "");
    EXPECT_EQ(canonical_address("203.0.113.7:80"), "");
}

TEST(RequestTarget, TheOriginAndAbsoluteFormsAndNothingElse) {
    struct case_ {
        std::string raw;
        bool taken;
        std::string path, authority;
    } cases[] = {
        {"/v1/base", true, "/v1/base", ""},
        {"/v1/base?x=1", true, "/v1/base", ""},
        {"/v1/ba%73e", true, "/v1/base", ""},
        {"/a%2Fb", true, "/a/b", ""},
        {"http://127.0.0.1:8080/v1/base", true, "/v1/base", "127.0.0.1:8080"},
        {"HTTPS://Duvo.Example.org/healthz?q", true, "/healthz", "duvo.example.org"},
        {"http://[::1]:8080", true, "/", "[::1]:8080"},
        {"http://x?y", true, "/", "x"},
        {"/v1/base%00junk", false, "", ""},
        {"/v1/base%zz", false, "", ""},
        {"/v1/base%4", false, "", ""},
        {"/v1/base%", false, "", ""},
        {"/v1/base x", false, "", ""},
        {"/v1/\x7f", false, "", ""},
        {"/v1/\xc3\xa9", false, "", ""},
        {"/v1/base#top", false, "", ""},
        {"v1/base", false, "", ""},
        {"*", false, "", ""},
        {"", false, "", ""},
        {"http://user@127.0.0.1/", false, "", ""},
        {"http:///v1/base", false, "", ""},
        {"ftp://x/v1/base", false, "", ""},
    };
    for (const case_& c : cases) {
        request_target target;
        EXPECT_EQ(read_request_target(c.raw, target), c.taken) << c.raw;
        if (!c.taken) continue;
        EXPECT_EQ(target.path, c.path) << c.raw;
        EXPECT_EQ(target.authority, c.authority) << c.raw;
        EXPECT_EQ(target.absolute, !c.authority.empty()) << c.raw;
    }
}
