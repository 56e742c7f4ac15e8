// The socket layer over real loopback connections and socket pairs: listeners on ephemeral ports, the rotation and
// readiness rule of Socket_getReadySocket, pending writes and connects, closing under the cursor, the 60-second
// rule for sockets without CONNECT, and serving more sockets than a select set could hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <netinet/tcp.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "broker/Clients.h"
#include "log/FFDC.h"
#include "log/Log.h"
#include "net/Socket.h"
#include "util/Heap.h"
#include "util/LinkedList.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto DEADLINE = std::chrono::seconds(20); // every wait in these tests ends by then at the latest

class SocketEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        Heap_initialize();
        Log_initialize();
    }
};
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new SocketEnvironment);

timeval milliseconds(int ms)
{
    return timeval{ms / 1000, (ms % 1000) * 1000};
}

bool waitFor(int fd, short events, int ms)
{
    pollfd entry{fd, events, 0};
    return poll(&entry, 1, ms) == 1;
}

std::vector<int> socketsOf(LinkedList* list)
{
    std::vector<int> sockets;
    for (LinkedListItem* item = list->first; item != nullptr; item = item->next)
        sockets.push_back(*static_cast<int*>(item->content));
    return sockets;
}

bool contains(const std::vector<int>& sockets, int socket)
{
    return std::find(sockets.begin(), sockets.end(), socket) != sockets.end();
}

// Fills a socket's send buffer, so that it is no longer writable.
// Fills the socket's send buffer through the socket layer's own gather write, as the broker's writes do.
void fillSendBuffer(int fd)
{
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    char chunk[4096] = {};
    iovec vector{chunk, sizeof chunk};
    unsigned long bytes = 0;
    while (Socket_writev(fd, &vector, 1, &bytes) == 0 && bytes > 0) {
    }
}

struct ListenerSpec {
    const char* bind_address;
    int protocol;
    int ipv6;
};

// Each test starts the socket layer on listeners of its own (ephemeral ports) and the fixture takes it down. FFDC
// reports go to a directory of the test's own; `ffdc_count` tells how many level-10-or-worse lines there were.
class SocketTest : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/quillmark-socket-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = std::string(pattern) + "/";
        ffdc_output = directory.data();
        FFDC_setContext(&context);
        listeners = LinkedList_create();
    }

    void TearDown() override
    {
        for (int fd : peers)
            close(fd);
        if (started) {
            for (int socket : socketsOf(Socket_getState()->clientsds)) {
                if (!isListener(socket))
                    Socket_close(socket);
            }
            Socket_terminate();
        }
        for (LinkedListItem* item = listeners->first; item != nullptr; item = item->next)
            Socket_free_listener(static_cast<ListenerRecord*>(item->content));
        LinkedList_freeNoContent(listeners);
        FFDC_setContext(nullptr);
        FFDC_setRegion(FFDC_SOCKET_STATE, nullptr, 0);
        fs::remove_all(directory);
    }

    int start(const std::vector<ListenerSpec>& specs = {{"127.0.0.1", LISTENER_PROTOCOL_MQTT, 0}})
    {
        for (const ListenerSpec& spec : specs) {
            ListenerRecord* listener = Socket_new_listener();
            listener->port = 0;
            listener->protocol = spec.protocol;
            listener->ipv6 = spec.ipv6;
            listener->bind_address = spec.bind_address ? HEAP_STRDUP(spec.bind_address) : nullptr;
            LinkedList_append(listeners, listener, sizeof(ListenerRecord));
        }
        started = true;
        return Socket_initialize(listeners);
    }

    ListenerRecord* listener(int index = 0)
    {
        LinkedListItem* item = listeners->first;
        for (int i = 0; i < index; ++i)
            item = item->next;
        return static_cast<ListenerRecord*>(item->content);
    }

    bool isListener(int socket)
    {
        for (LinkedListItem* item = listeners->first; item != nullptr; item = item->next) {
            if (static_cast<ListenerRecord*>(item->content)->socket == socket)
                return true;
        }
        return false;
    }

    int serve(int ms = 20)
    {
        timeval timeout = milliseconds(ms);
        return Socket_getReadySocket(0, &timeout);
    }

    // A blocking client connected to the first listener; kept for closing at the end.
    int connectClient()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(listener()->port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
        peers.push_back(fd);
        return fd;
    }

    // Runs the loop until `count` sockets are in the rotation, and gives them in rotation order.
    std::vector<int> acceptUntil(int count)
    {
        auto until = Clock::now() + DEADLINE;
        while (Socket_getState()->clientsds->count < count && Clock::now() < until)
            serve(10);
        return socketsOf(Socket_getState()->clientsds);
    }

    // A pair of connected local sockets; the first is registered with the socket layer as an inbound client.
    std::pair<int, int> registeredPair()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        EXPECT_EQ(Socket_addSocket(fds[0], 0), 0);
        peers.push_back(fds[1]);
        return {fds[0], fds[1]};
    }

    std::string directory;
    char* ffdc_output = nullptr;
    char* persistence_location = nullptr;
    const char* config_name = "broker.cfg";
    int ffdc_count = 0;
    const FFDCContext context = {"Quillmark", "1.3.0.2", "test", "", &ffdc_output, &persistence_location,
                                 &ffdc_count, &config_name};
    LinkedList* listeners = nullptr;
    std::vector<int> peers;
    bool started = false;
};

TEST_F(SocketTest, ListenerOnPortZeroRecordsThePortTheSystemChose)
{
    ASSERT_EQ(start(), 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(listener()->socket, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_NE(listener()->port, 0);
    EXPECT_EQ(listener()->port, ntohs(bound.sin_port));

    connectClient();
    std::vector<int> accepted = acceptUntil(1);
    ASSERT_EQ(accepted.size(), 1u);
    int socket = accepted[0];
    EXPECT_EQ(socketsOf(listener()->connections), accepted);

    int nodelay = 0;
    socklen_t size = sizeof nodelay;
    ASSERT_EQ(getsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
    EXPECT_NE(nodelay, 0);
    EXPECT_NE(fcntl(socket, F_GETFL) & O_NONBLOCK, 0);
    ASSERT_NE(Socket_findNew(socket), nullptr);
    EXPECT_EQ(Socket_findNew(socket)->outbound, 0);
    EXPECT_EQ(Socket_getParentListener(socket), listener());
    EXPECT_EQ(Socket_getParentListener(12345), listener()) << "a single listener is every socket's parent";
    EXPECT_EQ(std::string(Socket_getpeer(socket)).rfind("127.0.0.1:", 0), 0u);
}

TEST_F(SocketTest, RestartedListenerGetsItsPortBackButALiveOneKeepsIt)
{
    ASSERT_EQ(start(), 0);
    int port = listener()->port;
    int client = connectClient();
    std::vector<int> accepted = acceptUntil(1);
    ASSERT_EQ(accepted.size(), 1u);
    Socket_close(accepted[0]); // the broker closes first, so the connection lingers on its side
    ASSERT_TRUE(waitFor(client, POLLIN, 5000));

    // Another listener on the live port is refused.
    ListenerRecord* rival = Socket_new_listener();
    rival->port = port;
    rival->bind_address = HEAP_STRDUP("127.0.0.1");
    EXPECT_EQ(Socket_addServerSocket(rival), -1);
    Socket_free_listener(rival);

    Socket_terminate();
    EXPECT_EQ(Socket_initialize(listeners), 0) << "port " << port << " is free again at once";
    EXPECT_EQ(listener()->port, port);
}

TEST_F(SocketTest, StartupRaisesTheOpenFileLimitToTheHardLimit)
{
    ASSERT_EQ(start(), 0);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
    EXPECT_EQ(static_cast<rlim_t>(Socket_getState()->max_sockets), limit.rlim_cur);
}

struct BindCase {
    const char* name;
    const char* bind_address;
    int ipv6;
    int expected;
};

void PrintTo(const BindCase& bind_case, std::ostream* out)
{
    *out << (bind_case.bind_address ? bind_case.bind_address : "(none)") << " ipv6 " << bind_case.ipv6;
}

class SocketBindTest : public SocketTest, public testing::WithParamInterface<BindCase> {};

TEST_P(SocketBindTest, BindAddressDecidesWhetherTheListenerStarts)
{
    const BindCase& bind_case = GetParam();
    EXPECT_EQ(start({{bind_case.bind_address, LISTENER_PROTOCOL_MQTT, bind_case.ipv6}}), bind_case.expected);
    if (bind_case.expected != 0)
        EXPECT_EQ(listener()->socket, -1);
    else
        EXPECT_GE(listener()->socket, 0);
}

INSTANTIATE_TEST_SUITE_P(Addresses, SocketBindTest,
                         testing::Values(BindCase{"Loopback", "127.0.0.1", 0, 0},
                                         BindCase{"AnyByName", "INADDR_ANY", 0, 0},
                                         BindCase{"AnyByDefault", nullptr, 0, 0},
                                         BindCase{"BadIPv4", "999.1.1.1", 0, -1},
                                         BindCase{"HostName", "localhost", 0, -1},
                                         BindCase{"BadIPv6", "[not-an-address]", 1, -1},
                                         // an IPv6 literal never falls back to IPv4: without ipv6 no socket
                                         BindCase{"IPv6LiteralWithoutIPv6", "[::1]", 0, -1}),
                         [](const testing::TestParamInfo<BindCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

TEST_F(SocketTest, IPv6ListenerAcceptsAndOutboundIPv6LiteralConnects)
{
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    bool available = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
    if (probe >= 0)
        close(probe);
    if (!available)
        GTEST_SKIP() << "no IPv6 loopback on this host";

    ASSERT_EQ(start({{"[::1]", LISTENER_PROTOCOL_MQTT, 1}}), 0);
    EXPECT_EQ(listener()->ipv6, 1);
    ClientRecord client{};
    int rc = Socket_new("[::1", listener()->port, &client); // the host as the address parser leaves it
    ASSERT_TRUE(rc == 0 || rc == EINPROGRESS) << rc;
    std::vector<int> rotation = acceptUntil(2);
    ASSERT_EQ(rotation.size(), 2u);
    int accepted = rotation[1];
    EXPECT_EQ(std::string(Socket_getpeer(accepted)).rfind("[::1]:", 0), 0u) << Socket_getpeer(accepted);
}

TEST_F(SocketTest, WaitWithoutClientsEndsWithNothingAndMoreWorkDoesNotWait)
{
    ASSERT_EQ(start(), 0);
    Socket_getStats();
    EXPECT_EQ(serve(50), 0);

    auto before = Clock::now();
    EXPECT_EQ(Socket_getReadySocket(1, nullptr), 0);
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(500));

    SocketStats stats = Socket_getStats();
    EXPECT_EQ(stats.more_work, 1);
    EXPECT_EQ(stats.not_more_work, 1);
    EXPECT_EQ(stats.timeout_zero, 1);
    EXPECT_EQ(stats.timeout_non_zero, 1);
    stats = Socket_getStats();
    EXPECT_EQ(stats.more_work + stats.not_more_work + stats.timeout_zero + stats.timeout_non_zero, 0);
}

TEST_F(SocketTest, ReadySocketsAreHandedOutOncePerCycleInRotationOrder)
{
    ASSERT_EQ(start(), 0);
    std::vector<int> clients = {connectClient(), connectClient(), connectClient()};
    std::vector<int> accepted = acceptUntil(3);
    ASSERT_EQ(accepted.size(), 3u);
    for (int fd : clients)
        ASSERT_EQ(send(fd, "x", 1, 0), 1);
    for (int socket : accepted)
        ASSERT_TRUE(waitFor(socket, POLLIN, 5000));

    // Nothing is read, so all three stay ready: the fourth call begins a new cycle with the first again.
    std::vector<int> served = {serve(), serve(), serve(), serve()};
    EXPECT_EQ(served, (std::vector<int>{accepted[0], accepted[1], accepted[2], accepted[0]}));
}

TEST_F(SocketTest, ClosingTheSocketUnderTheCursorContinuesWithTheNextOne)
{
    ASSERT_EQ(start(), 0);
    std::vector<int> clients = {connectClient(), connectClient(), connectClient()};
    std::vector<int> accepted = acceptUntil(3);
    ASSERT_EQ(accepted.size(), 3u);
    for (int fd : clients)
        ASSERT_EQ(send(fd, "x", 1, 0), 1);
    for (int socket : accepted)
        ASSERT_TRUE(waitFor(socket, POLLIN, 5000));

    EXPECT_EQ(serve(), accepted[0]);
    Socket_close(accepted[1]);
    EXPECT_EQ(serve(), accepted[2]);
    EXPECT_EQ(socketsOf(Socket_getState()->clientsds), (std::vector<int>{accepted[0], accepted[2]}));
    EXPECT_TRUE(socketsOf(listener()->connections) == (std::vector<int>{accepted[0], accepted[2]}));
    EXPECT_EQ(serve(), accepted[0]);
}

TEST_F(SocketTest, ReadableSocketThatCannotBeWrittenWaitsUnlessItIsTheOnlyOne)
{
    ASSERT_EQ(start(), 0);
    auto [blocked, blocked_peer] = registeredPair();
    fillSendBuffer(blocked);
    ASSERT_EQ(send(blocked_peer, "x", 1, 0), 1);

    // Alone and nothing writable: served anyway, so that the loop does not spin on it.
    EXPECT_EQ(serve(), blocked);
    EXPECT_EQ(serve(), blocked);

    // With a writable socket about, the blocked one waits until it can be answered.
    auto [idle, idle_peer] = registeredPair();
    EXPECT_EQ(serve(), 0);
    EXPECT_EQ(serve(), 0);

    char drain[65536];
    while (recv(blocked_peer, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    auto until = Clock::now() + DEADLINE;
    int served = 0;
    while (served != blocked && Clock::now() < until)
        served = serve();
    EXPECT_EQ(served, blocked);
    (void)idle;
    (void)idle_peer;
}

TEST_F(SocketTest, SocketWithPendingWriteIsServedOnlyAfterTheWriteCompletes)
{
    ASSERT_EQ(start(), 0);
    auto [other, other_peer] = registeredPair();
    auto [writer, reader] = registeredPair();
    int small = 4096;
    setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_EQ(send(other_peer, "o", 1, 0), 1);
    ASSERT_EQ(send(reader, "r", 1, 0), 1);
    ASSERT_TRUE(waitFor(other, POLLIN, 5000));
    ASSERT_TRUE(waitFor(writer, POLLIN, 5000));
    EXPECT_EQ(serve(), other); // the cycle found both ready; the writer is next in it

    constexpr int BODY = 256 * 1024;
    auto* header = static_cast<char*>(HEAP_ALLOC(2));
    auto* body = static_cast<char*>(HEAP_ALLOC(BODY));
    header[0] = 0x30;
    header[1] = 0x7F;
    for (int i = 0; i < BODY; ++i)
        body[i] = static_cast<char>(i * 7);
    const std::string expected = std::string("\x30\x7F", 2) + std::string(body, BODY);
    int body_length = BODY;
    // Two buffers: the pending write owns both from here and releases them when it is done.
    ASSERT_EQ(Socket_putdatas(writer, header, 2, 1, &body, &body_length), SOCKET_INTERRUPTED);
    EXPECT_EQ(Socket_noPendingWrites(writer), 0);

    // A second packet while the first is still going out is refused (a severe line, hence one FFDC report).
    char second[2] = {0x40, 0};
    char* second_body = second;
    int second_length = 1;
    EXPECT_EQ(Socket_putdatas(writer, second, 1, 1, &second_body, &second_length), SOCKET_NOT_WRITTEN);
    EXPECT_EQ(ffdc_count, 1);
    size_t heap_while_pending = Heap_get_info()->current_size;

    EXPECT_NE(serve(), writer) << "the rest of the cycle passes over a socket whose write is pending";

    std::string received;
    bool served_after_completion = false;
    auto until = Clock::now() + DEADLINE;
    while (!served_after_completion && Clock::now() < until) {
        char chunk[8192];
        ssize_t n = 0;
        while ((n = recv(reader, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
            received.append(chunk, static_cast<size_t>(n));
        int served = serve(5);
        if (served == writer) {
            EXPECT_EQ(Socket_noPendingWrites(writer), 1) << "served while its write was still pending";
            served_after_completion = true;
        }
    }
    char chunk[8192];
    ssize_t n = 0;
    while ((n = recv(reader, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
        received.append(chunk, static_cast<size_t>(n));

    EXPECT_TRUE(served_after_completion);
    EXPECT_EQ(Socket_getState()->write_pending->count, 0);
    EXPECT_TRUE(received == expected) << received.size() << " bytes received";
    // Other records come and go meanwhile (log lines, sets): the release shows as the body's size, give or take.
    EXPECT_LE(Heap_get_info()->current_size + BODY / 2, heap_while_pending) << "the owned buffers were released";
    EXPECT_EQ(ffdc_count, 1) << "no further error: nothing was released twice";
}

TEST_F(SocketTest, PendingWriteToAPeerThatWentAwayEndsAndReleasesItsBuffers)
{
    ASSERT_EQ(start(), 0);
    auto [writer, reader] = registeredPair();
    int small = 4096;
    setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    constexpr int BODY = 256 * 1024;
    auto* header = static_cast<char*>(HEAP_ALLOC(2));
    auto* body = static_cast<char*>(HEAP_ALLOC(BODY));
    memset(header, 0x30, 2);
    memset(body, 'b', BODY);
    int body_length = BODY;
    ASSERT_EQ(Socket_putdatas(writer, header, 2, 1, &body, &body_length), SOCKET_INTERRUPTED);
    size_t heap_while_pending = Heap_get_info()->current_size;

    // The peer goes away unread: the next write fails (without a SIGPIPE ending the process) and the write is over.
    close(reader);
    peers.erase(std::find(peers.begin(), peers.end(), reader));
    auto until = Clock::now() + DEADLINE;
    while (Socket_getState()->write_pending->count > 0 && Clock::now() < until)
        serve(5);
    EXPECT_EQ(Socket_getState()->write_pending->count, 0);
    EXPECT_EQ(SocketBuffer_getWrite(writer), nullptr);
    EXPECT_LE(Heap_get_info()->current_size + BODY / 2, heap_while_pending) << "the owned buffers were released";
    EXPECT_EQ(ffdc_count, 0);
}

// One packet through the lending writer, as the packet writers send: its first two bytes, then the rest.
int putPacket(int socket, const std::string& packet)
{
    std::string copy = packet;
    char* body = copy.data() + 2;
    int body_length = static_cast<int>(copy.size()) - 2;
    return Socket_putdatasLent(socket, copy.data(), 2, 1, &body, &body_length);
}

std::string drain(int fd)
{
    std::string received;
    char chunk[65536];
    ssize_t n = 0;
    while ((n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
        received.append(chunk, static_cast<size_t>(n));
    return received;
}

TEST_F(SocketTest, PacketsToTheServedSocketLeaveTogetherInOrderBeforeTheNextWait)
{
    ASSERT_EQ(start(), 0);
    auto [socket, peer] = registeredPair();
    ASSERT_EQ(send(peer, "x", 1, 0), 1);
    ASSERT_EQ(serve(2000), socket);
    const std::string ack("\x40\x02\x00\x01", 4);
    const std::string publish = std::string("\x30\x05\x00\x01t", 5) + "ab";
    const std::string large = std::string("\x30\x7f", 2) + std::string(HELD_OUTPUT_SIZE, 'L');
    ASSERT_EQ(putPacket(socket, ack), 0);
    ASSERT_EQ(putPacket(socket, publish), 0);
    EXPECT_EQ(drain(peer), "") << "held while the pass goes on";
    // A packet larger than the held area goes out behind what is held, in one send.
    ASSERT_EQ(putPacket(socket, large), 0);
    EXPECT_EQ(drain(peer), ack + publish + large);

    ASSERT_EQ(putPacket(socket, ack), 0);
    ASSERT_EQ(putPacket(socket, publish), 0);
    serve(0);
    EXPECT_EQ(drain(peer), ack + publish) << "written before the next wait";

    // Only the served socket's output is held: a write to another socket leaves at once.
    auto [other, other_peer] = registeredPair();
    ASSERT_EQ(send(peer, "y", 1, 0), 1);
    ASSERT_EQ(serve(2000), socket);
    ASSERT_EQ(putPacket(other, publish), 0);
    EXPECT_EQ(drain(other_peer), publish);
    // Closing the socket writes what it holds first.
    ASSERT_EQ(putPacket(socket, ack), 0);
    Socket_close(socket);
    EXPECT_EQ(drain(peer), ack);
}

TEST_F(SocketTest, HeldOutputThatTheSocketCannotTakeBecomesItsPendingWriteAndArrivesWhole)
{
    ASSERT_EQ(start(), 0);
    auto [socket, peer] = registeredPair();
    fillSendBuffer(socket);
    size_t heap_before = Heap_get_info()->current_size;
    ASSERT_EQ(send(peer, "x", 1, 0), 1);
    ASSERT_EQ(serve(2000), socket); // alone, so served although it cannot be written
    std::string expected;
    for (int i = 0; i < 20; ++i) {
        std::string packet = std::string("\x30\x05\x00\x01t", 5) + static_cast<char>('a' + i) + "z";
        ASSERT_EQ(putPacket(socket, packet), 0) << "the socket layer owns what it could not write: " << i;
        expected += packet;
    }
    serve(0);
    EXPECT_EQ(Socket_noPendingWrites(socket), 0) << "the rest waits as the socket's pending write";

    std::string received;
    auto until = Clock::now() + DEADLINE;
    while (received.size() < expected.size() + 1 && Clock::now() < until) {
        received += drain(peer);
        serve(5);
    }
    received += drain(peer);
    ASSERT_GE(received.size(), expected.size());
    EXPECT_TRUE(received.compare(received.size() - expected.size(), expected.size(), expected) == 0)
        << "every packet, in order, after what filled the buffer";
    EXPECT_EQ(Socket_noPendingWrites(socket), 1);
    EXPECT_LE(Heap_get_info()->current_size, heap_before + 256) << "the pending copy was released";
    EXPECT_EQ(ffdc_count, 0);
}

TEST_F(SocketTest, HeldOutputThatCannotBeSentShutsTheSocketSoThatItsReadFails)
{
    ASSERT_EQ(start(), 0);
    auto [socket, peer] = registeredPair();
    ASSERT_EQ(shutdown(peer, SHUT_RD), 0); // the peer still sends but takes nothing more
    ASSERT_EQ(send(peer, "x", 1, 0), 1);
    ASSERT_EQ(serve(2000), socket);
    ASSERT_EQ(putPacket(socket, std::string("\x40\x02\x00\x01", 4)), 0);
    serve(0);
    char c = 0;
    int rc = Socket_getch(socket, &c);
    if (rc == 0) // the byte the peer sent before
        rc = Socket_getch(socket, &c);
    EXPECT_EQ(rc, SOCKET_ERROR) << "the failed send is reported by the read, not left for the peer to notice";
    EXPECT_EQ(ffdc_count, 0);
}

TEST_F(SocketTest, OutboundConnectIsReportedOnceWhenItCompletes)
{
    ASSERT_EQ(start(), 0);
    ClientRecord client{};
    int rc = Socket_new("127.0.0.1", listener()->port, &client);
    ASSERT_TRUE(rc == 0 || rc == EINPROGRESS) << rc;
    ASSERT_GE(client.socket, 0);
    ASSERT_NE(Socket_findNew(client.socket), nullptr);
    EXPECT_EQ(Socket_findNew(client.socket)->outbound, 1);
    int nodelay = 0;
    socklen_t size = sizeof nodelay;
    ASSERT_EQ(getsockopt(client.socket, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
    EXPECT_NE(nodelay, 0);

    if (rc == EINPROGRESS) {
        EXPECT_EQ(socketsOf(Socket_getState()->connect_pending), std::vector<int>{client.socket});
        auto until = Clock::now() + DEADLINE;
        int served = 0;
        while (served != client.socket && Clock::now() < until)
            served = serve(10);
        EXPECT_EQ(served, client.socket);
        EXPECT_EQ(Socket_getState()->connect_pending->count, 0);
    }
    // Nothing arrives on it, so it is not handed out again.
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(serve(5), client.socket);
}

TEST_F(SocketTest, OutboundConnectToAnAddressThatIsNotALiteralFails)
{
    ASSERT_EQ(start(), 0);
    ClientRecord client{};
    EXPECT_EQ(Socket_new("broker.example", 1883, &client), -1);
    EXPECT_EQ(client.socket, -1);
    EXPECT_EQ(Socket_new("[::zz", 1883, &client), -1);
    EXPECT_EQ(Socket_getState()->clientsds->count, 0);
}

TEST_F(SocketTest, SocketsWithoutConnectAreClosedAfterSixtySecondsButOutboundOnesStayOpen)
{
    ASSERT_EQ(start(), 0);
    int client = connectClient();
    std::vector<int> accepted = acceptUntil(1);
    ASSERT_EQ(accepted.size(), 1u);
    int inbound = accepted[0];
    ClientRecord outbound_client{};
    int rc = Socket_new("127.0.0.1", listener()->port, &outbound_client);
    ASSERT_TRUE(rc == 0 || rc == EINPROGRESS);
    int outbound = outbound_client.socket;

    int64_t now = time(nullptr);
    Socket_checkNew(now + NEW_SOCKET_TIMEOUT - 1);
    EXPECT_NE(Socket_findNew(inbound), nullptr);
    EXPECT_NE(Socket_findNew(outbound), nullptr);

    Socket_checkNew(now + NEW_SOCKET_TIMEOUT + 2);
    EXPECT_EQ(Socket_findNew(inbound), nullptr);
    EXPECT_EQ(Socket_findNew(outbound), nullptr);
    std::vector<int> rotation = socketsOf(Socket_getState()->clientsds);
    EXPECT_FALSE(contains(rotation, inbound));
    EXPECT_TRUE(contains(rotation, outbound));
    EXPECT_EQ(listener()->connections->count, 0);
    EXPECT_NE(fcntl(outbound, F_GETFD), -1) << "the broker's own connection stays open";

    ASSERT_TRUE(waitFor(client, POLLIN, 5000));
    char byte = 0;
    EXPECT_EQ(recv(client, &byte, 1, 0), 0) << "the peer sees the connection closed";
}

// One packet in the reader's pattern: header byte and length bytes through Socket_getch, the body through
// Socket_getdata. The body, or "" with *rc -2 (not complete) or -1.
std::string readOnePacket(int socket, int* rc)
{
    char byte = 0;
    *rc = Socket_getch(socket, &byte);
    int length = 0;
    int multiplier = 1;
    while (*rc == 0) {
        *rc = Socket_getch(socket, &byte);
        if (*rc != 0)
            break;
        length += (byte & 127) * multiplier;
        multiplier *= 128;
        if ((byte & 0x80) == 0)
            break;
    }
    if (*rc != 0)
        return "";
    int received = 0;
    char* body = Socket_getdata(socket, length, &received);
    *rc = (body == nullptr) ? -1 : (received < length) ? -2 : 0;
    return (*rc == 0) ? std::string(body, static_cast<size_t>(length)) : "";
}

// Packets that arrived together are received together, but each is served in a cycle of its own: the bytes
// received ahead make the socket count as readable, without waiting, until they have been read.
TEST_F(SocketTest, PacketsReceivedAheadKeepTheSocketReadyUntilTheyAreRead)
{
    ASSERT_EQ(start(), 0);
    auto [socket, peer] = registeredPair();
    auto [quiet, quiet_peer] = registeredPair();
    const std::string packets = std::string("\x30\x03" "one", 5) + std::string("\x30\x03" "two", 5) +
                                std::string("\x30\x05" "three", 7);
    ASSERT_EQ(send(peer, packets.data(), packets.size(), 0), static_cast<ssize_t>(packets.size()));
    ASSERT_TRUE(waitFor(socket, POLLIN, 5000));

    std::vector<std::string> bodies;
    auto before = Clock::now();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(serve(2000), socket) << "packet " << i;
        int rc = 0;
        bodies.push_back(readOnePacket(socket, &rc));
        EXPECT_EQ(rc, 0);
    }
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(1000)) << "a wait held bytes already received";
    EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(serve(20), 0) << "nothing is left";
    (void)quiet;
    (void)quiet_peer;
}

// A closed socket's number that comes back with the next connection joins the rotation at its end.
TEST_F(SocketTest, ReusedSocketNumberIsServedInItsNewPlaceInTheRotation)
{
    ASSERT_EQ(start(), 0);
    std::vector<int> clients = {connectClient(), connectClient(), connectClient()};
    std::vector<int> accepted = acceptUntil(3);
    ASSERT_EQ(accepted.size(), 3u);
    Socket_close(accepted[0]);
    close(clients[0]);
    peers.erase(std::find(peers.begin(), peers.end(), clients[0]));
    clients[0] = connectClient();
    std::vector<int> rotation = acceptUntil(3);
    ASSERT_EQ(rotation.size(), 3u);
    EXPECT_EQ(rotation[0], accepted[1]);
    EXPECT_EQ(rotation[1], accepted[2]);
    if (rotation[2] != accepted[0])
        GTEST_SKIP() << "the system did not give the closed number to the new connection";
    for (int fd : clients)
        ASSERT_EQ(send(fd, "x", 1, 0), 1);
    for (int socket : rotation)
        ASSERT_TRUE(waitFor(socket, POLLIN, 5000));
    std::vector<int> served = {serve(), serve(), serve()};
    EXPECT_EQ(served, rotation);
}

// A socket closed without the bookkeeping (as the multicast socket is) leaves its number registered; a new socket
// that gets the number is still waited on and served.
TEST_F(SocketTest, NumberLeftBehindByACloseWithoutBookkeepingServesItsNewSocket)
{
    ASSERT_EQ(start(), 0);
    auto [old_socket, old_peer] = registeredPair();
    Socket_close_only(old_socket);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peers.push_back(fds[1]);
    if (fds[0] != old_socket) {
        close(fds[0]);
        GTEST_SKIP() << "the system did not give the closed number to the new socket";
    }
    EXPECT_EQ(Socket_addSocket(fds[0], 0), 0) << "already in the rotation";
    ASSERT_EQ(send(fds[1], "x", 1, 0), 1);
    auto until = Clock::now() + DEADLINE;
    int served = 0;
    while (served != fds[0] && Clock::now() < until)
        served = serve(10);
    EXPECT_EQ(served, fds[0]);
    (void)old_peer;
}

TEST_F(SocketTest, MoreSocketsThanASelectSetHoldsAreAllServed)
{
    constexpr int CLIENTS = 1100;
    ASSERT_EQ(start(), 0);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 2 * CLIENTS + 64)
        GTEST_SKIP() << "the open-file limit " << limit.rlim_cur << " is too low for " << CLIENTS << " connections";

    std::vector<int> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.push_back(connectClient());
        if (i % 200 == 199)
            acceptUntil(i + 1);
    }
    std::vector<int> accepted = acceptUntil(CLIENTS);
    ASSERT_EQ(accepted.size(), static_cast<size_t>(CLIENTS));
    EXPECT_GE(*std::max_element(accepted.begin(), accepted.end()), 1024);

    for (int fd : clients)
        ASSERT_EQ(send(fd, "x", 1, 0), 1);
    std::vector<bool> served(static_cast<size_t>(Socket_getState()->maxfdp1), false);
    int count = 0;
    auto until = Clock::now() + DEADLINE;
    while (count < CLIENTS && Clock::now() < until) {
        int socket = serve(10);
        char byte = 0;
        if (socket > 0 && recv(socket, &byte, 1, 0) == 1 && !served[static_cast<size_t>(socket)]) {
            served[static_cast<size_t>(socket)] = true;
            ++count;
        }
    }
    EXPECT_EQ(count, CLIENTS);
}

TEST_F(SocketTest, DatagramListenerIsServedInTheRotationAndFoundAsParent)
{
    ASSERT_EQ(start({{"127.0.0.1", LISTENER_PROTOCOL_MQTT, 0}, {"127.0.0.1", LISTENER_PROTOCOL_MQTTS, 0}}), 0);
    ListenerRecord* datagram = listener(1);
    ASSERT_NE(datagram->port, 0);
    EXPECT_EQ(socketsOf(Socket_getState()->clientsds), std::vector<int>{datagram->socket});

    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    peers.push_back(sender);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(datagram->port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(sender, "d", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address), 1);
    ASSERT_TRUE(waitFor(datagram->socket, POLLIN, 5000));
    EXPECT_EQ(serve(), datagram->socket);

    connectClient();
    std::vector<int> rotation = acceptUntil(2);
    ASSERT_EQ(rotation.size(), 2u);
    EXPECT_EQ(Socket_getParentListener(datagram->socket), datagram);
    EXPECT_EQ(Socket_getParentListener(rotation[1]), listener(0));
    EXPECT_EQ(Socket_getParentListener(12345), nullptr);
}

// A datagram listener keeps its passes while each one reads a datagram; a pass that reads nothing, or none at all,
// hands the rotation on as for any other socket.
TEST_F(SocketTest, DatagramListenerIsServedAgainWhileItsReadsFindDatagrams)
{
    ASSERT_EQ(start({{"127.0.0.1", LISTENER_PROTOCOL_MQTT, 0}, {"127.0.0.1", LISTENER_PROTOCOL_MQTTS, 0}}), 0);
    ListenerRecord* datagram = listener(1);
    int client = connectClient();
    std::vector<int> rotation = acceptUntil(2);
    ASSERT_EQ(rotation, (std::vector<int>{datagram->socket, rotation[1]}));
    ASSERT_EQ(send(client, "x", 1, 0), 1);
    ASSERT_TRUE(waitFor(rotation[1], POLLIN, 5000));

    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    peers.push_back(sender);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(datagram->port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(sendto(sender, "d", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address), 1);
    ASSERT_TRUE(waitFor(datagram->socket, POLLIN, 5000));

    // Not read: served once, then the TCP client, then the listener again in a new cycle.
    EXPECT_EQ((std::vector<int>{serve(), serve(), serve()}),
              (std::vector<int>{datagram->socket, rotation[1], datagram->socket}));
    // Read: the three datagrams in three passes in a row; the fourth read finds nothing and the client follows.
    char buffer[16];
    sockaddr_in6 from{};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Socket_receiveDatagram(datagram->socket, buffer, sizeof buffer, &from), 1);
        EXPECT_EQ(serve(), datagram->socket) << "pass " << i;
    }
    EXPECT_EQ(Socket_receiveDatagram(datagram->socket, buffer, sizeof buffer, &from), -1);
    EXPECT_EQ(serve(), rotation[1]);
}

// The datagrams waiting at fd: up to `count` of them, each waited for until `ms` has passed; 0 takes only what is there.
std::vector<std::string> datagramsAt(int fd, size_t count, int ms)
{
    std::vector<std::string> received;
    char buffer[512];
    while (received.size() < count && (ms == 0 || waitFor(fd, POLLIN, ms))) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0)
            break;
        received.emplace_back(buffer, static_cast<size_t>(n));
    }
    return received;
}

// A loopback datagram socket on a port of the system's choice, and its address text.
std::pair<int, std::string> boundDatagramSocket()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    return {fd, "127.0.0.1:" + std::to_string(ntohs(address.sin_port))};
}

void sendTo(int fd, const std::string& text, const std::string& datagram)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(text.substr(text.rfind(':') + 1))));
    ASSERT_EQ(sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address),
              static_cast<ssize_t>(datagram.size()));
}

// The answers of a burst on a datagram socket wait until the burst is over (or the array of them is full, or a
// large one must go) and then leave in the order they were sent; closing the socket sends what it holds.
TEST_F(SocketTest, DatagramsSentInABurstLeaveInOrderWhenItEndsOrTheSocketCloses)
{
    ASSERT_EQ(start({{"127.0.0.1", LISTENER_PROTOCOL_MQTTS, 0}}), 0);
    int gateway = listener()->socket;
    auto [device, device_address] = boundDatagramSocket();
    peers.push_back(device);
    const std::string gateway_address = "127.0.0.1:" + std::to_string(listener()->port);
    sendTo(device, gateway_address, "d");
    ASSERT_TRUE(waitFor(gateway, POLLIN, 5000));
    ASSERT_EQ(serve(), gateway);
    char buffer[16];
    sockaddr_in6 from{};
    ASSERT_EQ(Socket_receiveDatagram(gateway, buffer, sizeof buffer, &from), 1);

    std::vector<std::string> sent;
    for (int i = 0; i < 17; ++i) {
        sent.push_back("ack" + std::to_string(i));
        ASSERT_EQ(Socket_sendDatagram(gateway, device_address.c_str(), sent.back().data(), 4 + (i >= 10)), 0);
    }
    EXPECT_EQ(datagramsAt(device, 16, 2000), std::vector<std::string>(sent.begin(), sent.begin() + 16))
        << "a full array leaves before the next one is held";
    EXPECT_EQ(datagramsAt(device, 1, 0), std::vector<std::string>{});
    EXPECT_EQ(Socket_sendDatagram(gateway, "no-host:1", "x", 1), -1) << "refused at once";
    const std::string large(100, 'L');
    ASSERT_EQ(Socket_sendDatagram(gateway, device_address.c_str(), large.data(), 100), 0);
    EXPECT_EQ(datagramsAt(device, 2, 2000), (std::vector<std::string>{sent[16], large}))
        << "a large datagram goes at once, behind what was held";

    ASSERT_EQ(Socket_sendDatagram(gateway, device_address.c_str(), "one", 3), 0);
    ASSERT_EQ(serve(), gateway) << "the burst goes on after a read";
    ASSERT_EQ(Socket_sendDatagram(gateway, device_address.c_str(), "two", 3), 0);
    EXPECT_EQ(datagramsAt(device, 1, 0), std::vector<std::string>{}) << "held over the passes of the burst";
    EXPECT_EQ(Socket_receiveDatagram(gateway, buffer, sizeof buffer, &from), -1);
    serve(0);
    EXPECT_EQ(datagramsAt(device, 2, 2000), (std::vector<std::string>{"one", "two"}));

    // Any datagram socket served in the rotation holds its answers, and a close sends them.
    auto [served, served_address] = boundDatagramSocket();
    ASSERT_EQ(Socket_addSocket(served, 0), 0);
    sendTo(device, served_address, "d");
    ASSERT_TRUE(waitFor(served, POLLIN, 5000));
    ASSERT_EQ(serve(2000), served);
    ASSERT_EQ(Socket_receiveDatagram(served, buffer, sizeof buffer, &from), 1);
    ASSERT_EQ(Socket_sendDatagram(served, device_address.c_str(), "last", 4), 0);
    EXPECT_EQ(datagramsAt(device, 1, 0), std::vector<std::string>{});
    Socket_close(served);
    EXPECT_EQ(datagramsAt(device, 1, 2000), std::vector<std::string>{"last"});
}

TEST_F(SocketTest, MulticastEntryIsCutAtItsInterfaceAndABadGroupIsRefused)
{
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    peers.push_back(udp);
    char entry[] = "239.255.10.1 127.0.0.1";
    Socket_joinMulticastGroup(udp, 0, entry); // whether the join works depends on the host's routes
    EXPECT_STREQ(entry, "239.255.10.1");
    char bad[] = "not-a-group";
    EXPECT_EQ(Socket_joinMulticastGroup(udp, 0, bad), -1);
}

struct AddressCase {
    int family;
    const char* text;
    int port;
    const char* expected;
};

TEST(SocketAddressTest, AddressTextHasTheFamilysFormAndThePort)
{
    const AddressCase cases[] = {
        {AF_INET, "127.0.0.1", 1883, "127.0.0.1:1883"},
        {AF_INET, "10.1.2.3", 0, "10.1.2.3:0"},
        {AF_INET, "255.255.255.255", 65535, "255.255.255.255:65535"},
        {AF_INET6, "::1", 1884, "[::1]:1884"},
        {AF_INET6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535,
         "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
    };
    for (const AddressCase& address_case : cases) {
        sockaddr_storage storage{};
        if (address_case.family == AF_INET) {
            auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
            ipv4->sin_family = AF_INET;
            ipv4->sin_port = htons(static_cast<uint16_t>(address_case.port));
            ASSERT_EQ(Socket_stringToAddress(AF_INET, address_case.text, &ipv4->sin_addr), 0);
        } else {
            auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
            ipv6->sin6_family = AF_INET6;
            ipv6->sin6_port = htons(static_cast<uint16_t>(address_case.port));
            ASSERT_EQ(Socket_stringToAddress(AF_INET6, address_case.text, &ipv6->sin6_addr), 0);
        }
        EXPECT_STREQ(Socket_getaddrname(reinterpret_cast<sockaddr*>(&storage), -1), address_case.expected);
    }
    in_addr unused{};
    EXPECT_EQ(Socket_stringToAddress(AF_INET, "1.2.3", &unused), -1);
}

} // namespace
