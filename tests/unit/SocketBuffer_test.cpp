// The socket buffers driven the way the packet reader drives them (one Socket_getch per header byte, one
// Socket_getdata for the body) over socket pairs: packets cut anywhere, interleaved sockets, closing mid-packet,
// bodies larger than announced memory, and partial writes that are finished (and retargeted) later.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "broker/Clients.h"
#include "log/FFDC.h"
#include "log/Log.h"
#include "net/Socket.h"
#include "net/SocketBuffer.h"
#include "util/Heap.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
// Bounds the loops that poll nonblocking transfers: when it passes, the loop ends and the
// assertions after it fail, so a stalled transfer cannot hang the run.
constexpr auto DEADLINE = std::chrono::seconds(20);

// Runs once before the first test. The heap comes up before the log, and the tests rely on both,
// as they allocate with HEAP_ALLOC and compare heap totals.
class SocketBufferEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        Heap_initialize();
        Log_initialize();
    }
};
// Registered during static initialization, so it is in place before the tests start. GoogleTest
// takes ownership of the object, hence the new without a delete.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new SocketBufferEnvironment);

// Encodes an MQTT remaining length: seven bits per byte, lowest group first, the high bit set
// while more follow. 130 gives remainder 2 and quotient 1, so the bytes are 0x82 0x01. The
// do-while makes 0 yield one zero byte instead of an empty field.
std::string lengthField(int length)
{
    std::string field;
    do {
        char digit = static_cast<char>(length % 128);
        length /= 128;
        if (length > 0)
            digit = static_cast<char>(digit | 0x80);
        field += digit;
    } while (length > 0);
    return field;
}

std::string packet(char header, const std::string& body)
{
    return std::string(1, header) + lengthField(static_cast<int>(body.size())) + body;
}

// Repeats 'a' to 'w' with a period of 23, which shares no factor with power-of-two buffer sizes,
// so a block of such a size that is lost, doubled or misplaced shows up in a comparison.
std::string pattern(size_t size)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + i % 23);
    return text;
}

// The body is filled in only when rc is 0. After -2 or -1, received tells how far the read came,
// and it is 0 when the read stopped before the body.
struct ReadResult {
    int rc;       // 0 whole packet, -2 not complete yet, -1 socket failed or refused
    int received; // body bytes held so far
    std::string body;
};

// One attempt to read a packet, in the reader's pattern: the header byte, the length bytes, then the body.
ReadResult readPacket(int socket)
{
    // Nothing is remembered here between attempts: after -2 the next call starts again at the
    // header byte. It therefore works only if the socket layer hands out the bytes already
    // received once more.
    char byte = 0;
    int rc = Socket_getch(socket, &byte);
    if (rc != 0)
        return {rc, 0, ""};
    int length = 0;
    int multiplier = 1;
    do {
        rc = Socket_getch(socket, &byte);
        if (rc != 0)
            return {rc, 0, ""};
        // Masking with 127 drops the continuation bit, and also the sign where char is signed. For
        // 0x82 0x01 the sum is 2 * 1 + 1 * 128 = 130.
        length += (byte & 127) * multiplier;
        multiplier *= 128;
    } while (byte & 0x80);
    int received = 0;
    char* body = Socket_getdata(socket, length, &received);
    // A null body is a failure, while a short count with a non-null pointer means more bytes are
    // due. A body of length 0 must therefore still come back non-null to count as complete.
    if (body == nullptr)
        return {-1, received, ""};
    if (received < length)
        return {-2, received, ""};
    return {0, received, std::string(body, static_cast<size_t>(length))};
}

// The socket layer without listeners, and socket pairs whose first end the broker reads and writes.
class SocketBufferTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char directory_pattern[] = "/tmp/quillmark-socketbuffer-XXXXXX";
        ASSERT_NE(mkdtemp(directory_pattern), nullptr);
        directory = std::string(directory_pattern) + "/";
        // Points into the string's own storage, so directory must keep its value while the FFDC
        // context is set.
        ffdc_output = directory.data();
        FFDC_setContext(&context);
        Socket_outInitialize();
    }

    void TearDown() override
    {
        // Closes what Socket_addSocket registered by taking the head of the list until it is
        // empty, which relies on Socket_close removing the entry. The descriptor is copied first,
        // so the close and the search below do not depend on the list node.
        std::vector<int> registered;
        LinkedList* rotation = Socket_getState()->clientsds;
        while (rotation->first != nullptr) {
            registered.push_back(*static_cast<int*>(rotation->first->content));
            Socket_close(registered.back());
        }
        for (auto [socket, peer] : pairs) {
            // Sockets a test never registered are not in that list, so their buffers and
            // descriptors are released by hand. Skipping the registered ones avoids closing a
            // descriptor twice. The peers are unknown to the socket layer and are simply closed.
            if (std::find(registered.begin(), registered.end(), socket) == registered.end()) {
                SocketBuffer_cleanup(socket);
                close(socket);
            }
            close(peer);
        }
        Socket_outTerminate();
        FFDC_setContext(nullptr);
        fs::remove_all(directory);
        // Checked last, so that errors counted during the closing and termination above fail the
        // test too.
        EXPECT_EQ(ffdc_count, 0) << "an error line was logged";
    }

    // Makes only the broker's end nonblocking, so a read there with no data returns at once. The
    // peer stays blocking, and tests that could stall on it pass MSG_DONTWAIT. The pair is
    // recorded for TearDown but not registered with Socket_addSocket.
    std::pair<int, int> makePair()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        EXPECT_EQ(Socket_setnonblocking(fds[0]), 0);
        pairs.emplace_back(fds[0], fds[1]);
        return {fds[0], fds[1]};
    }

    // Expects one send to take everything. Test and broker code share a thread, so the bytes must
    // fit in the socket's buffer before anyone reads. A failed ASSERT here leaves this helper, not
    // the calling test.
    static void sendAll(int fd, const std::string& bytes)
    {
        ASSERT_EQ(send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }

    std::string directory;
    char* ffdc_output = nullptr;
    char* persistence_location = nullptr;
    const char* config_name = "broker.cfg";
    int ffdc_count = 0;
    // Holds addresses of the members above, not their values, so the directory that SetUp assigns
    // later is seen through it. TearDown clears the context before these members are destroyed.
    const FFDCContext context = {"Quillmark", "1.3.0.2", "test", "", &ffdc_output, &persistence_location,
                                 &ffdc_count, &config_name};
    std::vector<std::pair<int, int>> pairs;
};

TEST_F(SocketBufferTest, PacketCutAnywhereIsParkedAndResumedToTheSameBytes)
{
    // A two-byte remaining length, so that cuts fall in the header byte, between the length bytes and in the body.
    const std::string body = pattern(130);
    const std::string whole = packet(0x30, body);
    // The packet is 1 + 2 + 130 = 133 bytes, so the cuts run from 1 to 132. Cut 1 leaves the
    // header alone, cut 2 splits the length, cut 3 ends just before the body, and later cuts fall
    // inside it. A fresh pair per cut keeps one case from affecting the next.
    for (size_t cut = 1; cut < whole.size(); ++cut) {
        auto [socket, peer] = makePair();
        sendAll(peer, whole.substr(0, cut));
        ReadResult first = readPacket(socket);
        EXPECT_EQ(first.rc, -2) << "cut at " << cut;
        sendAll(peer, whole.substr(cut));
        ReadResult second = readPacket(socket);
        ASSERT_EQ(second.rc, 0) << "cut at " << cut;
        EXPECT_EQ(second.body, body) << "cut at " << cut;
    }
}

TEST_F(SocketBufferTest, BodyArrivingInThreePartsGrowsTheCountAndIsReturnedWhole)
{
    auto [socket, peer] = makePair();
    const std::string body = "0123456789";
    const std::string whole = packet(0x30, body);
    // The packet has 12 bytes: two before the body, then ten. The parts carry 3, 3 and 4 body
    // bytes, and the received count is cumulative: 3, 6, 10.
    sendAll(peer, whole.substr(0, 5)); // header, length and three body bytes
    ReadResult first = readPacket(socket);
    sendAll(peer, whole.substr(5, 3));
    ReadResult second = readPacket(socket);
    sendAll(peer, whole.substr(8));
    ReadResult third = readPacket(socket);

    EXPECT_EQ(first.rc, -2);
    EXPECT_EQ(first.received, 3);
    EXPECT_EQ(second.rc, -2);
    EXPECT_EQ(second.received, 6);
    ASSERT_EQ(third.rc, 0);
    EXPECT_EQ(third.received, 10);
    EXPECT_EQ(third.body, body);
}

TEST_F(SocketBufferTest, InterleavedSocketsEachResumeTheirOwnPacket)
{
    auto [first, first_peer] = makePair();
    auto [second, second_peer] = makePair();
    auto [third, third_peer] = makePair();
    const std::string first_whole = packet(0x30, pattern(40));
    const std::string second_whole = packet(0x32, std::string(300, 'z'));

    sendAll(first_peer, first_whole.substr(0, 1)); // parked in its header
    EXPECT_EQ(readPacket(first).rc, -2);
    // A body of 300 needs two length bytes, so these ten bytes are the three before the body and
    // seven of it. This socket is parked after the first but resumed before it, which shows that
    // resuming does not depend on the order of parking.
    sendAll(second_peer, second_whole.substr(0, 10)); // parked in its body
    EXPECT_EQ(readPacket(second).rc, -2);
    sendAll(third_peer, packet(0x40, "\x01\x02")); // a whole packet through the default queue meanwhile
    ReadResult whole = readPacket(third);
    ASSERT_EQ(whole.rc, 0);
    EXPECT_EQ(whole.body, "\x01\x02");

    sendAll(second_peer, second_whole.substr(10));
    ReadResult second_result = readPacket(second);
    ASSERT_EQ(second_result.rc, 0);
    EXPECT_EQ(second_result.body, std::string(300, 'z'));
    sendAll(first_peer, first_whole.substr(1));
    ReadResult first_result = readPacket(first);
    ASSERT_EQ(first_result.rc, 0);
    EXPECT_EQ(first_result.body, pattern(40));
}

TEST_F(SocketBufferTest, PeekShowsTheBytesReceivedAheadWithoutTakingThem)
{
    auto [socket, peer] = makePair();
    // The explicit size 2 is needed because a plain literal would end at its leading zero byte.
    // Each acknowledgement takes four bytes, so the second starts at offset 4.
    const std::string acks = packet(0x40, std::string("\x00\x01", 2)) + packet(0x40, std::string("\x00\x02", 2));
    char seen[8] = {};
    EXPECT_EQ(SocketBuffer_peekAhead(socket, seen, 4), 0); // nothing received yet
    sendAll(peer, acks);
    ReadResult first = readPacket(socket); // one receive takes both; the second waits ahead
    ASSERT_EQ(first.rc, 0);
    EXPECT_EQ(first.body, std::string("\x00\x01", 2));
    ASSERT_EQ(SocketBuffer_peekAhead(socket, seen, static_cast<int>(sizeof seen)), 4); // no more than is there
    EXPECT_EQ(std::string(seen, 4), acks.substr(4));
    // A limit below what is waiting caps the result: 2 of the 4 bytes.
    ASSERT_EQ(SocketBuffer_peekAhead(socket, seen, 2), 2);
    ReadResult second = readPacket(socket); // the peek took nothing
    ASSERT_EQ(second.rc, 0);
    EXPECT_EQ(second.body, std::string("\x00\x02", 2));
    EXPECT_EQ(SocketBuffer_peekAhead(socket, seen, 4), 0);
}

TEST_F(SocketBufferTest, PacketWithoutBodyIsCompleteAtOnce)
{
    auto [socket, peer] = makePair();
    // The second byte is a remaining length of 0, so zero received bytes already equal the length
    // and the result is 0, not -2.
    sendAll(peer, std::string("\xC0\x00", 2));
    ReadResult result = readPacket(socket);
    EXPECT_EQ(result.rc, 0);
    EXPECT_EQ(result.received, 0);
    EXPECT_EQ(result.body, "");
}

TEST_F(SocketBufferTest, EndOfStreamInTheMiddleOfAPacketFailsTheRead)
{
    auto [socket, peer] = makePair();
    sendAll(peer, packet(0x30, pattern(20)).substr(0, 8));
    EXPECT_EQ(readPacket(socket).rc, -2);
    // Ends the stream while keeping the peer's descriptor open for TearDown. The parked header,
    // length and six body bytes are replayed, then the read meets end of stream instead of "no
    // data yet", which turns -2 into -1.
    shutdown(peer, SHUT_WR);
    EXPECT_EQ(readPacket(socket).rc, -1);
}

TEST_F(SocketBufferTest, CleanupForgetsParkedAndCurrentPacketsOfAClosingSocket)
{
    // Taken before anything is parked, so equality after cleanup shows that everything allocated
    // for the parked packet was released.
    size_t baseline = Heap_get_info()->current_size;
    auto [parked, parked_peer] = makePair();
    sendAll(parked_peer, packet(0x30, pattern(50)).substr(0, 20));
    EXPECT_EQ(readPacket(parked).rc, -2);
    EXPECT_GT(Heap_get_info()->current_size, baseline);
    SocketBuffer_cleanup(parked);
    EXPECT_EQ(Heap_get_info()->current_size, baseline) << "the parked queue and its buffer are gone";

    // A packet begun in the default queue: after cleanup another socket may read.
    auto [current, current_peer] = makePair();
    sendAll(current_peer, "\x30");
    char byte = 0;
    // Takes the header byte and stops, so the packet stays current in the default queue instead of
    // being parked by a read that runs dry. Without the cleanup, the read on the next socket would
    // start a second packet while this one holds the queue.
    ASSERT_EQ(Socket_getch(current, &byte), 0);
    SocketBuffer_cleanup(current);
    auto [next, next_peer] = makePair();
    sendAll(next_peer, packet(0x30, "ok"));
    ReadResult result = readPacket(next);
    ASSERT_EQ(result.rc, 0);
    EXPECT_EQ(result.body, "ok");

    // The cleaned socket starts afresh: nothing stored is replayed.
    sendAll(parked_peer, packet(0x32, "new"));
    ReadResult fresh = readPacket(parked);
    ASSERT_EQ(fresh.rc, 0);
    EXPECT_EQ(fresh.body, "new");
}

TEST_F(SocketBufferTest, AnnouncedLengthIsNotAllocatedBeforeTheBytesArrive)
{
    auto [socket, peer] = makePair();
    size_t before = Heap_get_info()->current_size;
    // Announces ten million body bytes but sends 100. Three growth steps are an upper bound on the
    // heap increase, not an exact size, and leave room for bookkeeping.
    sendAll(peer, std::string(1, 0x30) + lengthField(10 * 1000 * 1000) + pattern(100));
    ReadResult result = readPacket(socket);
    EXPECT_EQ(result.rc, -2);
    EXPECT_EQ(result.received, 100);
    EXPECT_LT(Heap_get_info()->current_size - before, static_cast<size_t>(3 * QUEUE_GROWTH_STEP));
}

TEST_F(SocketBufferTest, BodyBeyondTheLargestPacketIsRefused)
{
    // The global broker state is swapped for a local one. The test body uses EXPECT and not
    // ASSERT, so it reaches the line that restores the pointer before limits goes out of scope.
    BrokerState limits{};
    limits.max_packet_size = 1000;
    BrokerState* saved = bstate;
    bstate = &limits;
    auto [socket, peer] = makePair();
    // Tests both sides of the limit of 1000: an announced 1001 is refused though just one body
    // byte has come, while a body of exactly 1000 is read.
    sendAll(peer, std::string(1, 0x30) + lengthField(1001) + "x");
    EXPECT_EQ(readPacket(socket).rc, -1);
    auto [other, other_peer] = makePair();
    sendAll(other_peer, packet(0x30, pattern(1000)));
    SocketBuffer_cleanup(socket); // as closing the refused socket would
    EXPECT_EQ(readPacket(other).rc, 0);
    bstate = saved;
}

TEST_F(SocketBufferTest, LargeBodyTrickledInIsAssembledExactlyAcrossBufferGrowth)
{
    auto [socket, peer] = makePair();
    // The extra 17 bytes keep the body from ending on a multiple of the growth step, so the last
    // stretch fills a buffer only partly.
    const std::string body = pattern(5 * QUEUE_GROWTH_STEP + 17);
    const std::string whole = packet(0x30, body);
    size_t sent = 0;
    ReadResult result{-2, 0, ""};
    auto until = Clock::now() + DEADLINE;
    while (result.rc == -2 && Clock::now() < until) {
        if (sent < whole.size()) {
            // The peer is blocking and the reader runs on this same thread, so a plain send into a
            // full socket would never return. A refused send counts as 0 bytes and is tried again
            // after the next read has made room.
            ssize_t n = send(peer, whole.data() + sent, std::min<size_t>(whole.size() - sent, 20000), MSG_DONTWAIT);
            sent += (n > 0) ? static_cast<size_t>(n) : 0;
        }
        result = readPacket(socket);
    }
    ASSERT_EQ(result.rc, 0);
    // EXPECT_TRUE keeps a failure from printing two very large strings.
    EXPECT_TRUE(result.body == body);
}

TEST_F(SocketBufferTest, RetargetedPendingWriteIsFinishedLaterFromTheStoredCopies)
{
    auto [socket, peer] = makePair();
    // Registration lets Socket_getReadySocket finish the write later, and makes TearDown close
    // this end through Socket_close.
    ASSERT_EQ(Socket_addSocket(socket, 0), 0);
    int small = 4096;
    // With a small send buffer and a peer that is not reading yet, 200,000 payload bytes cannot go
    // out in one call, so the write is left pending.
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    // A QoS 0 PUBLISH: header and topic length owned by the write, topic and payload lent for the call only.
    const std::string topic = "a/b";
    const std::string payload = pattern(200 * 1000);
    // Five bytes is the largest fixed header: one byte and up to four length bytes. Here the
    // length is 2 + 3 + 200000 = 200005, which takes three, so four bytes are used.
    auto* header = static_cast<char*>(HEAP_ALLOC(5));
    std::string fixed = std::string(1, 0x30) + lengthField(static_cast<int>(2 + topic.size() + payload.size()));
    memcpy(header, fixed.data(), fixed.size());
    auto* topic_length = static_cast<char*>(HEAP_ALLOC(2));
    topic_length[0] = 0;
    topic_length[1] = static_cast<char>(topic.size());
    std::string lent_topic = topic;
    std::string lent_payload = payload;
    char* buffers[] = {topic_length, lent_topic.data(), lent_payload.data()};
    int lengths[] = {2, static_cast<int>(topic.size()), static_cast<int>(payload.size())};
    ASSERT_EQ(Socket_putdatas(socket, header, static_cast<int>(fixed.size()), 3, buffers, lengths), SOCKET_INTERRUPTED);

    std::string stored_topic = topic;
    std::string stored_payload = payload;
    // Must come before the lent strings are overwritten below. If the pending write still pointed
    // at them, '#' characters would turn up in what the peer receives.
    ASSERT_NE(SocketBuffer_updateWrite(socket, stored_topic.data(), stored_payload.data()), nullptr);
    lent_topic.assign(topic.size(), '#'); // the caller's buffers are gone after the call
    lent_payload.assign(payload.size(), '#');

    std::string received;
    auto until = Clock::now() + DEADLINE;
    timeval no_wait{0, 0};
    // Draining the peer makes room in the socket, and the call with a zero timeout then lets the
    // socket layer write more without waiting.
    while (Socket_getState()->write_pending->count > 0 && Clock::now() < until) {
        char chunk[16384];
        ssize_t n = 0;
        while ((n = recv(peer, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
            received.append(chunk, static_cast<size_t>(n));
        Socket_getReadySocket(0, &no_wait);
    }
    char chunk[16384];
    ssize_t n = 0;
    // The last part is written after the final drain inside the loop, so the peer is read once
    // more before comparing.
    while ((n = recv(peer, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
        received.append(chunk, static_cast<size_t>(n));
    EXPECT_EQ(Socket_getState()->write_pending->count, 0);
    EXPECT_EQ(SocketBuffer_getWrite(socket), nullptr);
    EXPECT_TRUE(received == fixed + std::string("\0\x03", 2) + topic + payload) << received.size() << " bytes";
}

TEST_F(SocketBufferTest, PendingWriteRetargetingAndCleanupFollowTheBufferCount)
{
    size_t baseline = Heap_get_info()->current_size;
    char topic[] = "t";
    char payload[] = "p";
    auto owned = [] { return static_cast<char*>(HEAP_ALLOC(4)); };

    // Five buffers (QoS 1 or 2): nothing is retargeted; cleanup releases buffers 0, 1 and 3.
    iovec five[5] = {{owned(), 4}, {owned(), 4}, {topic, 1}, {owned(), 4}, {payload, 1}};
    // The numbers 7, 8 and 9 serve as keys here, with no socket traffic behind them. The total of
    // 14 is 4 + 4 + 1 + 4 + 1, of which 3 count as written.
    SocketBuffer_pendingWrite(7, 5, five, 14, 3);
    // The null arguments would show up in buffers 2 and 4 if a five-buffer write were retargeted.
    PendingWrite* pending = SocketBuffer_updateWrite(7, nullptr, nullptr);
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->iovecs[2].iov_base, topic);
    EXPECT_EQ(pending->iovecs[4].iov_base, payload);
    EXPECT_EQ(pending->written, 3);
    SocketBuffer_cleanup(7);
    EXPECT_EQ(SocketBuffer_getWrite(7), nullptr);
    // The topic and payload are stack arrays, so cleanup must leave them alone and free just the
    // three heap blocks.
    EXPECT_EQ(Heap_get_info()->current_size, baseline);

    // Four buffers (QoS 0): topic and payload are retargeted; cleanup releases buffers 0 and 1.
    char stored_topic[] = "T";
    char stored_payload[] = "P";
    iovec four[4] = {{owned(), 4}, {owned(), 4}, {topic, 1}, {payload, 1}};
    SocketBuffer_pendingWrite(8, 4, four, 10, 1);
    pending = SocketBuffer_updateWrite(8, stored_topic, stored_payload);
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->iovecs[2].iov_base, stored_topic);
    EXPECT_EQ(pending->iovecs[3].iov_base, stored_payload);
    SocketBuffer_cleanup(8);
    EXPECT_EQ(Heap_get_info()->current_size, baseline);

    // A socket with nothing pending is no error: the update returns null and the completion
    // returns 0.
    EXPECT_EQ(SocketBuffer_updateWrite(9, stored_topic, stored_payload), nullptr);
    EXPECT_EQ(SocketBuffer_writeComplete(9), 0);
}

TEST_F(SocketBufferTest, KeptCopyOfASecretBufferIsSecretToo)
{
    size_t baseline = Heap_get_info()->current_size;
    // A bridge CONNECT cut short: its header is plain, its body (with the password) a secret block.
    auto* header = static_cast<char*>(HEAP_ALLOC(4));
    auto* body = static_cast<char*>(HEAP_ALLOC_SECRET(8));
    memcpy(header, "HEAD", 4);
    memcpy(body, "password", 8);
    iovec buffers[2] = {{header, 4}, {body, 8}};
    SocketBuffer_pendingWrite(7, 2, buffers, 12, 2);
    // The copies must be made before the blocks are freed, or the checks below would read released
    // memory. Secrecy is carried over per buffer, so the header's copy stays plain.
    ASSERT_EQ(SocketBuffer_keepWriteBuffers(7), 0);
    HEAP_FREE(header); // the writer's own blocks go; the pending write holds copies
    HEAP_FREE(body);
    PendingWrite* pending = SocketBuffer_getWrite(7);
    ASSERT_NE(pending, nullptr);
    EXPECT_FALSE(Heap_isSecret(pending->iovecs[0].iov_base));
    EXPECT_TRUE(Heap_isSecret(pending->iovecs[1].iov_base));
    EXPECT_EQ(memcmp(pending->iovecs[1].iov_base, "password", 8), 0);
    SocketBuffer_cleanup(7);
    // After a keep, cleanup has to release both copies, the second buffer's included.
    EXPECT_EQ(Heap_get_info()->current_size, baseline);
}

TEST_F(SocketBufferTest, StartingASecondPacketWhileAnotherHoldsTheDefaultQueueIsFatal)
{
    // The statement runs in a child process, so its exit leaves this process and its default queue
    // untouched. Socket 21 holds the queue with one byte and is neither parked nor cleaned up, so
    // the byte for socket 22 ends the process with code 255.
    EXPECT_EXIT(
        {
            SocketBuffer_queueChar(21, 0x30);
            SocketBuffer_queueChar(22, 0x30);
        },
        testing::ExitedWithCode(255), "");
}

} // namespace
