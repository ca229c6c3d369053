// The frame pipe's messages byte by byte, and the slot ring's decisions over an in-memory
// keyed mutex.
#include "pipe/frame_pipe_protocol.h"

#include <gtest/gtest.h>

#include "tests/fakes/memory_keyed_mutex.h"
#include "pipe/slot_protocol.h"

namespace velmo::pipe {
namespace {

using test::MemoryKeyedMutex;

TEST(FramePipeProtocol, GoldenBytes) {
    FramePipeHello hello{0x01020304, TokenRoute::camera_attributes, {}};
    for (std::uint8_t i = 0; i < 16; ++i) hello.token[i] = static_cast<std::uint8_t>(0xA0 + i);
    EXPECT_EQ(encode(hello), (Bytes{'V',  'C',  'A',  'M',  1,    0,    32,   0,    0x04, 0x03, 0x02,
                                    0x01, 1,    0,    0,    0,    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5,
                                    0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF}));
    EXPECT_EQ(encode(FramePipeAttachResult{static_cast<std::int32_t>(0x80004005)}),
              (Bytes{'V', 'C', 'A', 'M', 1, 0, 12, 0, 0x05, 0x40, 0x00, 0x80}));
    FramePipeTextureSet set;
    set.server_process_id = 0x1234;
    set.handles = {0x1122334455667788ull, 0x10, 0xFFFFFFFF00000001ull};
    const Bytes texture_set = encode(set);
    const Bytes want_set = {'V',  'C',  'A', 'M', 1, 0,    60,   0,    0x80, 0x07, 0,    0,  // 1920
                            0x38, 0x04, 0,   0,                                              // 1080
                            30,   0,    0,   0,   1, 0,    0,    0,    103,  0,    0,    0,    0x34, 0x12, 0,
                            0,    0,    0,   0,   0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x10, 0,
                            0,    0,    0,   0,   0, 0,    0x01, 0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(texture_set, want_set);
    EXPECT_EQ(encode(FramePipeFrameReady{7, -2, 2, 0}),
              (Bytes{'V',  'C',  'A',  'M',  1,    0,    32,   0,    7, 0, 0, 0, 0, 0, 0, 0,
                     0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(encode(FramePipeSampleReport{1, 333333, -1, 3}),
              (Bytes{'V',  'C',  'A',  'M', 1, 0, 32, 0, 1,    0,    0,    0,    0, 0, 0, 0,
                     0x15, 0x16, 0x05, 0,   0, 0, 0,  0, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0}));
}

TEST(FramePipeProtocol, RoundTrips) {
    FramePipeTextureSet set;
    set.server_process_id = 99;
    set.handles = {1, 2, 0x8000000000000003ull};
    const auto back = decode_texture_set(encode(set));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->handles, set.handles);
    EXPECT_EQ(back->server_process_id, 99u);
    FramePipeHello hello{42, TokenRoute::camera_attributes, {}};
    hello.token[15] = 0x5A;
    const auto hello_back = decode_hello(encode(hello));
    ASSERT_TRUE(hello_back);
    EXPECT_EQ(hello_back->client_process_id, 42u);
    EXPECT_EQ(hello_back->route, TokenRoute::camera_attributes);
    EXPECT_EQ(hello_back->token, hello.token);
    EXPECT_EQ(decode_attach_result(encode(FramePipeAttachResult{-5}))->result, -5);
    const auto ready = decode_frame_ready(encode(FramePipeFrameReady{1ull << 40, -7, 1, 0}));
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->sequence, 1ull << 40);
    EXPECT_EQ(ready->timestamp, -7);
    EXPECT_EQ(ready->slot, 1u);
    const auto report =
        decode_sample_report(encode(FramePipeSampleReport{5, 6, -2147467259, kReportLiveFrame}));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->result, -2147467259);
    EXPECT_EQ(report->flags, kReportLiveFrame);
}

TEST(FramePipeProtocol, DecodersRejectAnythingOff) {
    const Bytes set = encode(FramePipeTextureSet{});
    const auto patched = [](Bytes bytes, std::size_t at, std::initializer_list<std::uint8_t> values) {
        for (std::uint8_t v : values) bytes[at++] = v;
        return bytes;
    };
    Bytes longer = set;
    longer.push_back(0);
    const struct {
        const char* name;
        Bytes bytes;
    } rejected[] = {
        {"wrong magic", patched(set, 0, {'V', 'C', 'A', 'X'})},
        {"version 2", patched(set, 4, {2, 0})},
        {"size field not what arrived", patched(set, 6, {59, 0})},
        {"one byte short", Bytes(set.begin(), set.end() - 1)},
        {"one byte long", longer},
        {"width 1280", patched(set, 8, {0x00, 0x05, 0, 0})},
        {"height 1079", patched(set, 12, {0x37, 0x04, 0, 0})},
        {"format 87", patched(set, 24, {87, 0, 0, 0})},
    };
    for (const auto& r : rejected) EXPECT_FALSE(decode_texture_set(r.bytes)) << r.name;
    // The frame rate and the reserved field play no part.
    EXPECT_TRUE(decode_texture_set(patched(set, 16, {60, 0, 0, 0, 7, 0, 0, 0})));
    EXPECT_TRUE(decode_texture_set(patched(set, 32, {9, 9, 9, 9})));
    EXPECT_FALSE(decode_frame_ready(encode(FramePipeFrameReady{1, 0, 3, 0}))) << "slot 3";
    // A report's flags: only the two defined bits.
    for (const std::uint32_t flags : {4u, 0x80000000u, 0xFFFFFFFFu})
        EXPECT_FALSE(decode_sample_report(encode(FramePipeSampleReport{1, 0, 0, flags}))) << flags;
    EXPECT_TRUE(decode_sample_report(encode(FramePipeSampleReport{1, 0, 0, kReportDefinedFlags})));
    // A 33-byte message that starts with a valid hello is not a hello, nor the old 12-byte one,
    // nor one that names a route nobody knows.
    Bytes hello = encode(FramePipeHello{1});
    hello.push_back(0);
    EXPECT_FALSE(decode_hello(hello));
    EXPECT_FALSE(decode_hello(encode(FramePipeAttachResult{0}))) << "12 bytes";
    EXPECT_FALSE(decode_hello(patched(encode(FramePipeHello{1}), 12, {3})));
    EXPECT_FALSE(decode_hello(patched(encode(FramePipeHello{1}), 12, {2}))) << "the device-interface key is no route";
    // There is no type field: a message's kind follows from its place in the conversation, so
    // same-sized messages decode as one another.
    EXPECT_TRUE(decode_hello(encode(FramePipeSampleReport{})).has_value());
    EXPECT_TRUE(decode_sample_report(encode(FramePipeFrameReady{})).has_value());
    EXPECT_FALSE(decode_attach_result(Bytes{}));
    EXPECT_TRUE(has_magic(patched(set, 4, {9, 9})));
    Bytes attach = encode(FramePipeAttachResult{-7});
    attach[4] = 2;  // a wrong version still carries its code
    EXPECT_EQ(attach_failure_code(attach), -7);
    EXPECT_EQ(attach_failure_code(Bytes{1, 2, 3}), static_cast<std::int32_t>(0x80004005));
    EXPECT_FALSE(has_magic(Bytes{'V', 'C'}));
}

// Each field one off from what the set announced; DXGI_FORMAT_B8G8R8A8_UNORM is 87.
TEST(FramePipeProtocol, ATextureFitsOnlyWhenEveryFieldIsAsAnnounced) {
    const FramePipeTextureSet set;
    const OpenedTexture fits{1920, 1080, kDxgiFormatNv12, 1, 1};
    EXPECT_TRUE(texture_fits_set(fits, set));
    const struct {
        const char* name;
        OpenedTexture texture;
    } off[] = {
        {"width", {1280, 1080, kDxgiFormatNv12, 1, 1}},   {"height", {1920, 720, kDxgiFormatNv12, 1, 1}},
        {"format", {1920, 1080, 87, 1, 1}},                {"two mip levels", {1920, 1080, kDxgiFormatNv12, 2, 1}},
        {"two array slices", {1920, 1080, kDxgiFormatNv12, 1, 2}}, {"no mip level", {1920, 1080, kDxgiFormatNv12, 0, 1}},
    };
    for (const auto& c : off) EXPECT_FALSE(texture_fits_set(c.texture, set)) << c.name;
}

// A timeout (0x102) and an abandoned mutex (0x80) are not negative, so a plain HRESULT success
// test would take them for ownership. Only 0 may lead to touching the texture.
TEST(FramePipeProtocol, OnlySOkAcquires) {
    EXPECT_EQ(classify_acquire(0), AcquireResult::acquired);
    EXPECT_EQ(classify_acquire(0x102), AcquireResult::busy);
    EXPECT_EQ(classify_acquire(0x80), AcquireResult::abandoned);
    EXPECT_EQ(classify_acquire(static_cast<std::int32_t>(0x887A0001)), AcquireResult::failed);
    EXPECT_EQ(classify_acquire(1), AcquireResult::other);
}

// The ring holds pointers into m, so both live and die together.
struct Ring {
    MemoryKeyedMutex m[3];
    SlotRing ring{&m[0], &m[1], &m[2]};
    std::atomic<std::uint32_t> next{0};

    // P2 to P3 as the publisher runs them.
    std::optional<std::uint32_t> publish(bool copy_ok = true) {
        // A chosen slot comes back already acquired, so it must be released: with the consumer's
        // key after a good copy, with the producer's after a failed one.
        const auto slot = choose_slot(next, ring);
        if (slot) m[*slot].release(release_key_after_copy(copy_ok));
        return slot;
    }
};

// The first post finds the mailbox empty and drops nothing; each of the next nine replaces an
// unread notice and counts one, giving 9. The replaced notice's slot goes back to the producer's
// key, so at most one slot is waiting for the consumer when the next frame is published.
TEST(SlotProtocol, FasterProducerReplacesTheNoticeAndReturnsItsSlot) {
    Ring r;
    FrameMailbox mailbox;
    std::uint64_t dropped = 0;
    for (std::uint64_t sequence = 1; sequence <= 10; ++sequence) {
        const auto slot = r.publish();
        ASSERT_TRUE(slot) << "the ring never fills with announced, unread slots";
        dropped += mailbox.post(FramePipeFrameReady{sequence, 0, *slot, 0}, r.ring);
    }
    EXPECT_EQ(dropped, 9u);
    ASSERT_TRUE(mailbox.pending);
    EXPECT_EQ(mailbox.pending->sequence, 10u);
    const std::uint32_t announced = mailbox.pending->slot;
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.m[i].key, i == announced ? kConsumerKey : kProducerKey) << i;
        EXPECT_FALSE(r.m[i].held);
    }
}

// The producer asks with a timeout of 0, so a slow reader costs a frame and never stalls it. With
// nothing acquired, nothing may be released.
TEST(SlotProtocol, HeldRingDropsTheFrameAfterThreeTriesWithoutWaiting) {
    Ring r;
    for (auto& m : r.m) m.held = true;
    EXPECT_FALSE(choose_slot(r.next, r.ring));
    std::size_t tries = 0;
    for (const auto& m : r.m) {
        for (const auto& call : m.calls) {
            ++tries;
            EXPECT_EQ(call.timeout_ms, 0u);
            EXPECT_EQ(call.key, kProducerKey);
        }
        EXPECT_EQ(m.releases(), 0u);
    }
    EXPECT_EQ(tries, 3u);
    // A failed copy releases for the producer again.
    Ring fresh;
    const auto slot = fresh.publish(false);
    ASSERT_TRUE(slot);
    EXPECT_EQ(fresh.m[*slot].key, kProducerKey);
}

// Handing back a slot means acquiring it with the consumer's key and releasing it with the
// producer's. Without that the older slot would stay out of the producer's reach.
TEST(SlotProtocol, ClientCopiesTheNewerOfTwoNoticesAndReturnsTheOlder) {
    Ring r;
    const auto first = r.publish(), second = r.publish();
    ASSERT_TRUE(first && second);
    ClientDrain drain(r.ring);
    drain.add(encode(FramePipeFrameReady{1, 0, *first, 0}));
    drain.add(encode(FramePipeSampleReport{}));  // not a notice at all: ignored
    Bytes broken = encode(FramePipeFrameReady{3, 0, 2, 0});
    // Byte 4 is the low byte of the version; 9 makes the notice undecodable and the drain passes
    // over it.
    broken[4] = 9;
    drain.add(broken);
    drain.add(encode(FramePipeFrameReady{2, 0, *second, 0}));
    ASSERT_EQ(drain.newest(), second);
    EXPECT_EQ(r.m[*first].key, kProducerKey) << "handed back";
    EXPECT_TRUE(acquire_for_reading(r.ring[*second]));
    EXPECT_EQ(r.m[*second].calls.back().timeout_ms, kConsumerAcquireTimeoutMs);
}

// The mailbox knows only the announced slot, not the one the client had taken, so the reclaim has
// to go through the whole ring. The pending notice must go as well, since its slot returns to the
// producer.
TEST(SlotProtocol, ConversationEndReclaimsEverySlot) {
    Ring r;
    FrameMailbox mailbox;
    const auto held_by_client = r.publish();
    ASSERT_TRUE(acquire_for_reading(r.ring[*held_by_client]));
    // The client took one slot and went away: its hold ended with it, the key stays 1. A second
    // slot was announced and never read.
    r.m[*held_by_client].held = false;
    const auto announced = r.publish();
    mailbox.post(FramePipeFrameReady{1, 0, *announced, 0}, r.ring);
    reclaim_at_conversation_end(mailbox, r.ring);
    EXPECT_FALSE(mailbox.pending) << "the next client hears of no slot without a frame";
    for (const auto& m : r.m) EXPECT_EQ(m.key, kProducerKey);
}

TEST(SlotProtocol, BusyAndAbandonedAreNeverAcquired) {
    MemoryKeyedMutex busy;
    busy.held = true;
    MemoryKeyedMutex abandoned;
    // The key already matches what a reader asks for, so abandonment alone is the reason for the
    // refusal.
    abandoned.key = kConsumerKey;
    abandoned.abandoned = true;
    EXPECT_FALSE(return_slot(&busy));
    EXPECT_FALSE(return_slot(&abandoned));
    EXPECT_FALSE(acquire_for_reading(&busy));
    EXPECT_EQ(busy.releases(), 0u);
    EXPECT_EQ(abandoned.releases(), 0u) << "no ReleaseSync after 0x80";
    Ring r;
    r.m[0].abandoned = true;
    r.m[1].held = true;
    // Slot 0 is abandoned and slot 1 is held, which leaves 2: one bad slot does not end the
    // search.
    EXPECT_EQ(choose_slot(r.next, r.ring), 2u);
    EXPECT_EQ(r.m[0].releases(), 0u);
}

}  // namespace
}  // namespace velmo::pipe
