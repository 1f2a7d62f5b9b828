/*
 * Checks a buffered writer that collects bytes and hands them to an output callback. A small
 * fixture wires each writer to a sink that records every callback as one string, so the tests can
 * see both the bytes and where the flushes fell. The cases cover the capacity limit, line and hex
 * helpers, formatted output, buffer ownership and a writer with no sink. Call flush before
 * comparing text that may still be waiting in the buffer.
 */
#include "base/buffer_utl.h"
#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Sink {
    std::vector<std::string> calls;
};

void _sink(const char *data, uint32_t len, void *user)
{
    Sink *s;
    // The user area holds the bytes of a Sink pointer, not a Sink, so the pointer is copied out;
    // memcpy also avoids any alignment demand.
    std::memcpy(&s, user, sizeof(s));
    s->calls.emplace_back(data, len);
}

struct Writer {
    BufferWriter w;
    Sink sink;
    explicit Writer(uint32_t cap)
    {
        BUFFER_Init(&w);
        // This array dies with the constructor, so the tests rely on the writer keeping its bytes
        // and not its address. Those bytes hold the address of the sink member, so a Writer must
        // stay where it was built.
        unsigned char user[16] = {};
        Sink *p = &sink;
        std::memcpy(user, &p, sizeof(p));
        BUFFER_SetOutput(&w, _sink, user);
        EXPECT_EQ(BUFFER_AllocBuf(&w, cap), 0);
    }
    ~Writer() { BUFFER_FreeBuf(&w); }
};

TEST(BufferWriter, HoldsAtMostCapacityLessOne)
{
    // A buffer of 511 holds at most 510 bytes, so the 510 below cause no callback and the next
    // byte does.
    Writer x(511);
    std::string a(510, 'a');
    ASSERT_EQ(BUFFER_Write(&x.w, a.data(), 510), 0);
    EXPECT_TRUE(x.sink.calls.empty());
    EXPECT_EQ(x.w.used, 510u);
    ASSERT_EQ(BUFFER_Write(&x.w, "b", 1), 0);  // would fill the buffer: flush first
    ASSERT_EQ(x.sink.calls.size(), 1u);
    EXPECT_EQ(x.sink.calls[0], a);
    EXPECT_EQ(x.w.used, 1u);

    // As large as the buffer: straight to the sink, after the waiting bytes.
    std::string big(511, 'c');
    ASSERT_EQ(BUFFER_Write(&x.w, big.data(), 511), 0);
    ASSERT_EQ(x.sink.calls.size(), 3u);
    EXPECT_EQ(x.sink.calls[1], "b");
    EXPECT_EQ(x.sink.calls[2], big);
    EXPECT_EQ(x.w.used, 0u);
    EXPECT_EQ(BUFFER_Write(nullptr, "x", 1), RC_ERROR);
}

TEST(BufferWriter, LinesStringsAndFlush)
{
    Writer x(64);
    // The third argument is the length: 0 writes just the newline and 2 writes "ab" and a newline.
    BUFFER_WriteLine(&x.w, "abc", 0);
    BUFFER_WriteLine(&x.w, "abc", 2);
    BUFFER_WriteString(&x.w, "s");
    BUFFER_WriteStringLine(&x.w, "t");
    EXPECT_TRUE(x.sink.calls.empty());
    BUFFER_Flush(&x.w);
    ASSERT_EQ(x.sink.calls.size(), 1u);
    EXPECT_EQ(x.sink.calls[0], "\nab\nst\n");
    BUFFER_Flush(&x.w);  // nothing waiting: no call
    EXPECT_EQ(x.sink.calls.size(), 1u);
}

TEST(BufferWriter, HexInPieces)
{
    Writer x(64);
    std::vector<uint8_t> b(600);
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i);
    BUFFER_WriteHex(&x.w, b.data(), 600);
    // 600 bytes make 1200 digits, sent as pieces of 1024 and 176. Both exceed the 64-byte buffer,
    // so they pass straight through without a flush.
    ASSERT_EQ(x.sink.calls.size(), 2u);
    EXPECT_EQ(x.sink.calls[0].size(), 1024u);
    EXPECT_EQ(x.sink.calls[1].size(), 176u);
    EXPECT_EQ(x.sink.calls[0].substr(0, 8), "00010203");
    // The last three bytes have indexes 597 to 599, which cut to 8 bits are 0x55 to 0x57.
    EXPECT_EQ(x.sink.calls[1].substr(170), "555657");
    BUFFER_WriteHex(&x.w, b.data(), 0);
    EXPECT_EQ(x.w.used, 0u);
}

TEST(BufferWriter, PrintfCutsAt1023)
{
    Writer x(4096);
    ASSERT_EQ(BUFFER_Printf(&x.w, "%s=%u %pI4", "n", 7u, "\x0a\x00\x00\x01"), 0);
    std::string big(2000, 'z');
    // Text that is too long is shortened and the call still returns 0. The 12 bytes before it and
    // these 1023 fit in 4096, so one callback gets both.
    ASSERT_EQ(BUFFER_Printf(&x.w, "%s", big.c_str()), 0);
    BUFFER_Flush(&x.w);
    ASSERT_EQ(x.sink.calls.size(), 1u);
    EXPECT_EQ(x.sink.calls[0], "n=7 10.0.0.1" + std::string(1023, 'z'));
    EXPECT_EQ(BUFFER_Printf(nullptr, "x"), RC_ERROR);
}

TEST(BufferWriter, CallerBufferAndRelease)
{
    Writer x(16);
    BUFFER_Write(&x.w, "wait", 4);
    char mine[8];
    BUFFER_SetBuf(&x.w, mine, sizeof(mine));  // the waiting bytes leave first
    ASSERT_EQ(x.sink.calls.size(), 1u);
    EXPECT_EQ(x.sink.calls[0], "wait");
    EXPECT_EQ(x.w.flags & BUFFER_FLAG_OWN, 0);
    BUFFER_Write(&x.w, "1234567", 7);
    EXPECT_EQ(std::memcmp(mine, "1234567", 7), 0);
    BUFFER_FreeBuf(&x.w);  // not owned: left alone
    EXPECT_EQ(x.w.buffer, mine);
    // Sends the seven bytes held in mine before another buffer takes its place.
    BUFFER_Flush(&x.w);

    ASSERT_EQ(BUFFER_AllocBuf(&x.w, 4), 0);
    // The fixture's destructor frees once more at the end of the test, so a release without a
    // buffer must be harmless.
    BUFFER_FreeBuf(&x.w);
    EXPECT_EQ(x.w.buffer, nullptr);
    // Without a buffer every write goes straight to the sink.
    BUFFER_Write(&x.w, "ab", 2);
    EXPECT_EQ(x.sink.calls.back(), "ab");
    BUFFER_FreeBuf(nullptr);
}

TEST(BufferWriter, NoSinkDrops)
{
    BufferWriter w;
    BUFFER_Init(&w);
    ASSERT_EQ(BUFFER_AllocBuf(&w, 4), 0);
    BUFFER_Write(&w, "abc", 3);
    // Longer than the buffer, so it would go straight out; with no sink it and the waiting "abc"
    // are dropped, and nothing stays queued.
    BUFFER_Write(&w, "defgh", 5);
    BUFFER_Flush(&w);
    EXPECT_EQ(w.used, 0u);
    BUFFER_FreeBuf(&w);
}

}  // namespace
