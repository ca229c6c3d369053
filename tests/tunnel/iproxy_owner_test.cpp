// The decision of our iproxy patch (--owner-pid): which accepted loopback client is served.
#define IPROXY_OWNER_DECISION_ONLY
#include "tunnel/tools/iproxy-owner.c"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr std::uint32_t lo = IPROXY_LOOPBACK;

// A client at 127.0.0.1:50000 of our listener on 57321; its own end's row names its owner.
TEST(IproxyOwner, OnlyTheProcessThatStartedItIsServed) {
    const iproxy_tcp_row listener_end{lo, 57321, lo, 50000, 300};  // iproxy's side of the same connection
    const struct {
        const char* name;
        std::vector<iproxy_tcp_row> rows;
        enum iproxy_owner_verdict verdict;
        std::uint32_t pid;
    } cases[] = {
        {"the receiver", {listener_end, {lo, 50000, lo, 57321, 4242}}, IPROXY_OWNER_SERVE, 4242},
        {"another program", {listener_end, {lo, 50000, lo, 57321, 777}}, IPROXY_OWNER_REFUSE, 777},
        {"the client's row is gone, owners real", {listener_end}, IPROXY_OWNER_REFUSE, 0},
        {"another client's port", {listener_end, {lo, 50001, lo, 57321, 4242}}, IPROXY_OWNER_REFUSE, 0},
        {"Wine: every owner 0", {{lo, 57321, lo, 50000, 0}, {lo, 50000, lo, 57321, 0}}, IPROXY_OWNER_UNKNOWN, 0},
        {"an empty table", {}, IPROXY_OWNER_UNKNOWN, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t found = 99;
        EXPECT_EQ(iproxy_owner_verdict(c.rows.data(), c.rows.size(), 57321, 50000, 4242, &found), c.verdict);
        EXPECT_EQ(found, c.pid);
    }
}

}  // namespace
