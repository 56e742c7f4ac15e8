// Load generator of the broker benchmark: its own small MQTT 3.1 / 3.1.1 client over non-blocking loopback sockets
// and epoll, the scenarios, and one JSON result line per run. A client of the broker under test, not part of it.
//
//   mqtt_bench run --scenario NAME --broker NAME --pid PID --port PORT [options]   one scenario run, one JSON line
//   mqtt_bench probe PORT SECONDS                                                 wait until a broker answers CONNECT
//   mqtt_bench free-port                                                          print a free loopback TCP port
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Time

constexpr int64_t NS_PER_S = 1000000000;
// Both factors are int64_t so that products with them stay in 64 bits: 250 * NS_PER_MS is
// 250000000, and 60 * NS_PER_S, which would overflow an int, is fine.
constexpr int64_t NS_PER_MS = 1000000;

// The monotonic clock is not set back or forward with the wall clock, and all threads of the
// process share it. That is why a time stamped by a publishing thread can be subtracted from one
// read on a receiving thread, and why deadlines are kept as plain sums of its values.
int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * NS_PER_S + ts.tv_nsec;
}

// Fractions of a nanosecond are cut off: 0.5 s becomes 500000000. Options come in as doubles in
// seconds and pass through here before they are compared with now_ns().
int64_t seconds_ns(double seconds) { return static_cast<int64_t>(seconds * static_cast<double>(NS_PER_S)); }

// The subtraction is done on the integers, before the conversion to double, so a large clock value
// costs no precision in a short interval.
double elapsed_s(int64_t from, int64_t to) { return static_cast<double>(to - from) / static_cast<double>(NS_PER_S); }

// The run's overall deadline: every wait of every scenario is bounded by it as well as by its own bound.
int64_t g_deadline_ns = 0;

// Protocol oddities seen by any client of the run, on any thread: acknowledgements for messages that were not in
// flight, and QoS 2 publications sent again before their release (received once, as they should be).
std::atomic<uint64_t> g_unexpected_acks{0};
std::atomic<uint64_t> g_qos2_resent{0};

// ---------------------------------------------------------------------------------------------------------------
// MQTT wire format (the client side only)

enum PacketType : uint8_t {
    // The enumerators count up from 1 and so equal the packet type numbers on the wire: PUBLISH is
    // 3, SUBSCRIBE 8, DISCONNECT 14. The encoders shift them into the high half of the first byte
    // and parse() reads them back from there, so neither their order nor their start may change.
    CONNECT = 1, CONNACK, PUBLISH, PUBACK, PUBREC, PUBREL, PUBCOMP,
    SUBSCRIBE, SUBACK, UNSUBSCRIBE, UNSUBACK, PINGREQ, PINGRESP, DISCONNECT
};

// Four digits of seven bits each hold at most 128^4 - 1, which is this number.
constexpr uint32_t MAX_REMAINING_LENGTH = 268435455; // four bytes of remaining length
constexpr uint64_t DISCARD_LIMIT_FACTOR = 10;         // discards, in queue lengths, before a slow consumer is closed
// A SUBACK carries this code in place of the granted QoS 0, 1 or 2 when the broker refuses the
// subscription.
constexpr uint8_t SUBACK_FAILURE = 0x80;

// Big-endian, as MQTT sends its integers: 300 becomes the bytes 0x01 0x2C. Higher bits are
// dropped, so a value must not exceed 65535; through put_string() the same bound holds for the
// length of a topic, filter, client id or password.
void put_u16(std::string& buffer, size_t value)
{
    buffer.push_back(static_cast<char>((value >> 8) & 0xFF));
    buffer.push_back(static_cast<char>(value & 0xFF));
}

void put_string(std::string& buffer, std::string_view text)
{
    put_u16(buffer, text.size());
    buffer.append(text);
}

// Writes the fixed header: the type and flags byte, then the remaining length in base 128, lowest
// digit first. For 321 the first digit is 321 % 128 = 65 with 2 left over, so the bytes are 0xC1
// 0x02. The do-while form matters for a length of 0, which still needs one zero byte.
void put_header(std::string& buffer, uint8_t first_byte, size_t remaining)
{
    buffer.push_back(static_cast<char>(first_byte));
    do {
        uint8_t digit = remaining % 128;
        remaining /= 128;
        // The top bit tells the reader that another digit follows; parse() stops at the first
        // digit without it.
        if (remaining > 0)
            digit |= 0x80;
        buffer.push_back(static_cast<char>(digit));
    } while (remaining > 0);
}

// protocol 3 is MQTT 3.1 ("MQIsdp"), 4 is MQTT 3.1.1 ("MQTT"). A user name and password are sent when the user
// name is not empty.
void encode_connect(std::string& buffer, int protocol, std::string_view client_id, int keepalive, bool clean,
                    std::string_view username = {}, std::string_view password = {})
{
    constexpr uint8_t CLEAN_SESSION = 0x02;
    constexpr uint8_t PASSWORD_FLAG = 0x40;
    constexpr uint8_t USERNAME_FLAG = 0x80;
    std::string_view name = protocol == 3 ? "MQIsdp" : "MQTT";
    bool credentials = !username.empty();
    // In order: the length-prefixed protocol name, the level byte, the flags byte, the keep-alive
    // and the length-prefixed client id. With "MQTT" and a client id of 12 characters that is 2 +
    // 4 + 1 + 1 + 2 + 2 + 12 = 24. The sum must match exactly what is appended below, or the
    // broker takes the packet boundaries at the wrong place.
    size_t remaining = 2 + name.size() + 1 + 1 + 2 + 2 + client_id.size();
    if (credentials)
        remaining += 2 + username.size() + 2 + password.size();
    put_header(buffer, CONNECT << 4, remaining);
    put_string(buffer, name);
    buffer.push_back(static_cast<char>(protocol));
    // The two credential flags go together, so an empty password beside a user name is still sent,
    // as a string of length 0. The fields after the client id must come in the order user name,
    // then password.
    buffer.push_back(static_cast<char>((clean ? CLEAN_SESSION : 0) | (credentials ? USERNAME_FLAG | PASSWORD_FLAG : 0)));
    put_u16(buffer, static_cast<size_t>(keepalive));
    put_string(buffer, client_id);
    if (credentials) {
        put_string(buffer, username);
        put_string(buffer, password);
    }
}

// Appends one PUBLISH to the buffer without sending anything. The message id is written at QoS 1
// and 2 only; at QoS 0 the packet has no place for it and the argument is ignored.
void encode_publish(std::string& buffer, std::string_view topic, std::string_view payload, int qos, bool retain,
                    bool dup, uint16_t msgid)
{
    // Bit 3 is the duplicate flag, bits 1 and 2 the QoS, bit 0 the retain flag. A retained QoS 1
    // publication gives 0x30 + 0x02 + 0x01 = 0x33.
    uint8_t first = static_cast<uint8_t>((PUBLISH << 4) | (dup ? 0x08 : 0) | (qos << 1) | (retain ? 1 : 0));
    put_header(buffer, first, 2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size());
    put_string(buffer, topic);
    if (qos > 0)
        put_u16(buffer, msgid);
    buffer.append(payload);
}

// Serves the four acknowledgement packets, which share one form: a header and a two-byte message
// id. PUBREL is the exception in the flags, where MQTT demands 0010, so its first byte is 0x62
// while a PUBACK starts with 0x40.
void encode_ack(std::string& buffer, uint8_t type, uint16_t msgid)
{
    put_header(buffer, static_cast<uint8_t>((type << 4) | (type == PUBREL ? 0x02 : 0)), 2);
    put_u16(buffer, msgid);
}

// One filter per packet, so the matching SUBACK holds a single return code, which is what
// handle_packet() relies on. The low bits 0x02 are fixed by the protocol and make the first byte
// 0x82.
void encode_subscribe(std::string& buffer, uint16_t msgid, std::string_view filter, int qos)
{
    put_header(buffer, (SUBSCRIBE << 4) | 0x02, 2 + 2 + filter.size() + 1);
    put_u16(buffer, msgid);
    put_string(buffer, filter);
    buffer.push_back(static_cast<char>(qos));
}

// For packets without a body: PINGREQ comes out as 0xC0 0x00, DISCONNECT as 0xE0 0x00.
void encode_empty(std::string& buffer, uint8_t type) { put_header(buffer, static_cast<uint8_t>(type << 4), 0); }

// ---------------------------------------------------------------------------------------------------------------
// The benchmark payload: 64 bytes carrying who sent it, its sequence number and when.

constexpr size_t PAYLOAD_SIZE = 64;
// Stands in the first four payload bytes and is tested before anything else in the payload is
// looked at.
constexpr char PAYLOAD_MAGIC[4] = {'Q', 'B', 'M', '1'};

// The decoded part of a payload. The sequence numbers count from 0 for each publisher number, so
// the pair of both identifies a message within a run.
struct Stamp {
    uint32_t publisher = 0;
    uint64_t seq = 0;
    int64_t sent_ns = 0;
};

// Set once by command_run() or command_probe() before any client exists, and read afterwards by
// several threads without a lock; it must not change during a run.
uint64_t g_nonce = 0; // this run's identity, in every payload and topic: stale messages of other runs are ignored

// Byte layout: 0 magic, 4 publisher, 8 sequence number, 16 send time, 24 nonce, then 'x' up to
// byte 63. The numbers are in the machine's own byte order, which is enough because the same
// process writes and reads them. read_stamp() uses the same offsets, so both must be changed
// together.
std::string make_payload(uint32_t publisher, uint64_t seq, int64_t sent_ns)
{
    std::string payload(PAYLOAD_SIZE, 'x');
    memcpy(payload.data(), PAYLOAD_MAGIC, 4);
    memcpy(payload.data() + 4, &publisher, 4);
    memcpy(payload.data() + 8, &seq, 8);
    memcpy(payload.data() + 16, &sent_ns, 8);
    memcpy(payload.data() + 24, &g_nonce, 8);
    return payload;
}

// Returns false for a payload of another size, mark or run, and leaves the stamp untouched then.
// The fields are copied with memcpy because the payload points into the receive buffer, at an
// address that need not be aligned for 64-bit reads.
bool read_stamp(std::string_view payload, Stamp& stamp)
{
    uint64_t nonce = 0;
    // The size is tested first: it guarantees that the 32 bytes read here and below exist.
    if (payload.size() != PAYLOAD_SIZE || memcmp(payload.data(), PAYLOAD_MAGIC, 4) != 0)
        return false;
    memcpy(&nonce, payload.data() + 24, 8);
    if (nonce != g_nonce)
        return false;
    memcpy(&stamp.publisher, payload.data() + 4, 4);
    memcpy(&stamp.seq, payload.data() + 8, 8);
    memcpy(&stamp.sent_ns, payload.data() + 16, 8);
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Statistics

struct Latency {
    std::vector<int64_t> samples_ns;

    // All samples have to be added or merged before the first percentile_us(): that call sorts
    // them and sets a flag which later additions do not clear.
    void add(int64_t ns) { samples_ns.push_back(ns); }
    void merge(const Latency& other) { samples_ns.insert(samples_ns.end(), other.samples_ns.begin(), other.samples_ns.end()); }
    size_t count() const { return samples_ns.size(); }

    // Percentile in microseconds (NaN without samples); sorts the samples once.
    double percentile_us(double fraction)
    {
        if (samples_ns.empty())
            return NAN;
        if (!sorted) {
            std::sort(samples_ns.begin(), samples_ns.end());
            sorted = true;
        }
        // Nearest rank, rounded: with 201 samples the fraction 0.99 gives 0.99 * 200 + 0.5 =
        // 198.5, so index 198. A fraction of 1.0 picks the last sample, the maximum. The min()
        // below keeps rounding from stepping past the end.
        size_t index = static_cast<size_t>(fraction * static_cast<double>(samples_ns.size() - 1) + 0.5);
        return static_cast<double>(samples_ns[std::min(index, samples_ns.size() - 1)]) / 1000.0;
    }

private:
    bool sorted = false;
};

// Which sequence numbers of each publisher arrived: distinct, duplicated and out-of-order deliveries.
struct SeqTracker {
    // Indexed by publisher, then by sequence number, one bit per message. It grows as messages
    // arrive, so nobody has to announce the number of publishers or messages.
    std::vector<std::vector<bool>> seen;
    // The highest sequence number so far for each publisher, -1 before the first message so that
    // sequence number 0 does not count as reordered.
    std::vector<int64_t> highest;
    std::vector<uint64_t> duplicates_by; // per publisher
    uint64_t distinct = 0;
    uint64_t duplicates = 0;
    uint64_t reordered = 0;

    void record(uint32_t publisher, uint64_t seq)
    {
        // The three per-publisher vectors grow together, so one check is enough for an index into
        // any of them.
        if (publisher >= seen.size()) {
            seen.resize(publisher + 1);
            highest.resize(publisher + 1, -1);
            duplicates_by.resize(publisher + 1, 0);
        }
        std::vector<bool>& bits = seen[publisher];
        // At least doubling keeps the cost of growth low over a long run of ascending numbers,
        // while the seq + 1 covers a jump beyond twice the size, and the first message of all when
        // the size is 0.
        if (seq >= bits.size())
            bits.resize(std::max<size_t>(seq + 1, bits.size() * 2));
        if (bits[seq]) {
            ++duplicates;
            ++duplicates_by[publisher];
        } else {
            bits[seq] = true;
            ++distinct;
        }
        // Measured against the highest number seen, not the one before, and independent of the
        // duplicate count. Arrivals 0, 1, 3, 2, 2 give 4 distinct, 1 duplicate and 2 reordered:
        // both deliveries of 2 come after 3. A repeat of the highest number itself is a duplicate
        // but not reordered.
        if (static_cast<int64_t>(seq) < highest[publisher])
            ++reordered;
        else
            highest[publisher] = static_cast<int64_t>(seq);
    }
};

// ---------------------------------------------------------------------------------------------------------------
// Broker process facts from /proc

// Resident memory of a process in kB, -1 when unknown.
long read_rss_kb(int pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    // A pid of 0 or less means that none was given. Like a process that is gone, it leads to a
    // null file and so to the result -1, which callers must tell apart from a real size.
    FILE* file = pid > 0 ? fopen(path, "r") : nullptr;
    long rss = -1;
    char line[256];
    // The line looks like "VmRSS:", blanks, the number and "kB"; strtol() skips the blanks and
    // stops at the unit. The test of the file comes first, so a null file never reaches fgets().
    while (file && fgets(line, sizeof line, file))
        if (strncmp(line, "VmRSS:", 6) == 0)
            rss = strtol(line + 6, nullptr, 10);
    if (file)
        fclose(file);
    return rss;
}

// A process that exited but was not reaped yet still answers kill(pid, 0): its state letter says it is gone.
bool process_alive(int pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* file = pid > 0 ? fopen(path, "r") : nullptr;
    if (!file)
        return false;
    // Stays true if the status has no state line: a file that could be opened is then taken as
    // proof enough.
    bool alive = true;
    char line[256];
    while (fgets(line, sizeof line, file))
        if (strncmp(line, "State:", 6) == 0) {
            const char* state = line + 6;
            while (*state == ' ' || *state == '\t')
                ++state;
            // Z marks a process that has exited and waits to be reaped, X one that is dead. All
            // other letters, such as sleeping or stopped, count as alive.
            alive = *state != 'Z' && *state != 'X';
        }
    fclose(file);
    return alive;
}

// ---------------------------------------------------------------------------------------------------------------
// Client connections and the event loop

struct Loop;

// One MQTT connection. It goes from idle to connecting in open(), to ready on an accepted CONNACK,
// and to closed through fail(). Sending only appends bytes to a buffer; the Loop writes them out
// and calls handle_events() for what comes in. The loop keeps a plain pointer to each client it
// opened, so a client must stay in place, even after it closed, for as long as the loop makes
// passes.
struct Client {
    enum class State { idle, connecting, ready, closed };

    Loop* loop = nullptr;
    // Owned by the client and closed in fail(), or in open() when connecting fails at once; -1
    // when there is no socket.
    int fd = -1;
    State state = State::idle;
    // False while the TCP connect is still under way. flush() does nothing until it is set, which
    // holds back the CONNECT that open() has already queued.
    bool tcp_up = false;
    bool want_write = false; // EPOLLOUT registered
    bool dirty = false;      // output waiting for the loop's flush
    // Separates an intended end from a lost connection: failed() is true only for a closed client
    // without this flag, and the scenarios report just those.
    bool closed_by_us = false;
    std::string id;
    int protocol = 4;
    int keepalive = 60;
    int index = 0;
    std::string username; // sent with the password in CONNECT when not empty
    std::string password;
    int64_t connack_ns = 0;

    // Encoded packets not yet taken by the socket are the bytes from out_pos to the end. Advancing
    // an offset avoids moving the rest of the buffer after each partial send.
    std::string out;
    size_t out_pos = 0;
    // The vector's size is the room available; only its first in_len bytes have been received and
    // not yet consumed.
    std::vector<uint8_t> in;
    size_t in_len = 0;

    uint16_t last_msgid = 0;
    // A QoS 1 entry waits for PUBACK. A QoS 2 entry waits for PUBREC first, then for PUBCOMP, and
    // its id stays taken until that second answer has come.
    std::unordered_map<uint16_t, uint8_t> outflight; // our publications: message id -> the acknowledgement awaited
    std::unordered_set<uint16_t> inbound_qos2;       // QoS 2 publications received, PUBREL not yet
    // Raised by subscribe() and lowered by each SUBACK. Ready with a zero here is how the
    // scenarios recognise a client whose subscriptions have been answered.
    int subacks_pending = 0;
    int suback_failures = 0;
    // The time when output was last queued, not when the socket took it. tick() measures the
    // silence before a ping from here.
    int64_t last_send_ns = 0;
    int64_t opened_ns = 0;
    int64_t closed_ns = 0;
    std::string error;

    // The callbacks run inside handle_packet(), on whichever thread drives the loop. They may
    // queue more output, since that merely appends to the buffer. They can be set after open(),
    // because no answer is processed before the loop's next pass.
    std::function<void(Client&)> on_connack;
    std::function<void(Client&, int granted)> on_suback;
    std::function<void(Client&, uint16_t msgid)> on_complete; // an outbound QoS 1 or 2 flow finished
    // The topic and payload point into the receive buffer and are valid during the call only; a
    // handler that wants to keep them has to copy.
    std::function<void(Client&, std::string_view topic, std::string_view payload, int qos, bool retain)> on_publish;

    bool ready() const { return state == State::ready; }
    bool closed() const { return state == State::closed; }
    bool failed() const { return state == State::closed && !closed_by_us; }
    // Bytes not yet handed to the kernel. Publishing loops use it as a brake, which matters most
    // at QoS 0, where no acknowledgement limits the sender.
    size_t pending_out() const { return out.size() - out_pos; }
    size_t inflight() const { return outflight.size(); }

    bool open(Loop& owner, int port, std::string client_id, int protocol_level, int keepalive_s, bool clean);
    uint16_t publish(std::string_view topic, std::string_view payload, int qos, bool retain);
    uint16_t subscribe(std::string_view filter, int qos);
    void disconnect();
    void fail(std::string reason);
    void handle_events(uint32_t events);
    void flush();

private:
    uint16_t next_msgid();
    void queued();
    void read_some();
    void parse();
    void handle_packet(uint8_t type, uint8_t flags, const uint8_t* body, size_t length);
};

// A single-threaded epoll loop over any number of clients. Nothing here is locked, so one loop and
// its clients belong to one thread at a time. Its destructor closes the epoll descriptor and
// leaves the clients alone.
struct Loop {
    int epoll_fd = -1;
    std::vector<Client*> clients; // every client ever opened here, for the keep-alive pings
    // Clients with output to send, each listed at most once thanks to the flag in the client.
    std::vector<Client*> dirty;
    int64_t next_tick_ns = 0;

    Loop() { epoll_fd = epoll_create1(EPOLL_CLOEXEC); }
    ~Loop()
    {
        if (epoll_fd >= 0)
            close(epoll_fd);
    }
    // A copy would hold the same epoll descriptor, and it would be closed twice.
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // EPOLLOUT is asked for from the start because a non-blocking connect reports its end by the
    // socket becoming writable. The client's flag is set to match, so that want_write() knows what
    // is registered.
    void watch(Client* client)
    {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT;
        event.data.ptr = client;
        client->want_write = true;
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, client->fd, &event);
        clients.push_back(client);
    }

    void want_write(Client* client, bool on)
    {
        // Skips the system call when nothing changes. Switching EPOLLOUT off once the output is
        // gone is essential: epoll is level-triggered here, and an idle socket is nearly always
        // writable, so epoll_wait() would return at once on each pass.
        if (client->want_write == on || client->fd < 0)
            return;
        epoll_event event{};
        event.events = EPOLLIN | (on ? static_cast<uint32_t>(EPOLLOUT) : 0u);
        event.data.ptr = client;
        client->want_write = on;
        epoll_ctl(epoll_fd, EPOLL_CTL_MOD, client->fd, &event);
    }

    // Queued packets are not sent one by one: a client that produces several within a pass is
    // listed once, and its whole buffer goes out together in the next flush.
    void mark_dirty(Client* client)
    {
        if (!client->dirty) {
            client->dirty = true;
            dirty.push_back(client);
        }
    }

    void flush_dirty()
    {
        std::vector<Client*> batch;
        // The list is swapped out first, so a client marked while the batch is being sent lands in
        // the fresh list rather than in the vector being walked.
        batch.swap(dirty);
        for (Client* client : batch) {
            // Cleared before the flush, or output queued from then on would find the flag set and
            // never be listed.
            client->dirty = false;
            client->flush();
        }
    }

    // Keep-alive: a PINGREQ from any client that sent nothing for half its interval.
    void tick(int64_t now)
    {
        // Clients are scanned four times a second at most, since a loop may hold thousands of them
        // and passes come far more often. A ping may therefore be up to about 250 ms late, which
        // half an interval leaves ample room for. The first pass has next_tick_ns at 0 and scans
        // at once.
        if (now < next_tick_ns)
            return;
        next_tick_ns = now + 250 * NS_PER_MS;
        for (Client* client : clients)
            if (client->ready() && client->keepalive > 0
                && now - client->last_send_ns > client->keepalive * NS_PER_S / 2) {
                encode_empty(client->out, PINGREQ);
                // Restarts the silence, so the next scan does not add another ping. With a
                // keep-alive of 60 s a quiet client pings after 30 s.
                client->last_send_ns = now;
                mark_dirty(client);
            }
    }

    // One pass: send what is queued, wait up to timeout_ms for events, handle them, send the answers.
    void run_once(int timeout_ms)
    {
        // Sending comes before the wait: packets queued since the last pass would otherwise sit
        // here for up to the whole timeout.
        flush_dirty();
        epoll_event events[256];
        // More than 256 ready sockets are no loss, the others are reported by the next call. On an
        // error such as an interrupting signal the count is -1 and the loop below does nothing.
        int count = epoll_wait(epoll_fd, events, 256, timeout_ms);
        for (int i = 0; i < count; ++i)
            static_cast<Client*>(events[i].data.ptr)->handle_events(events[i].events);
        tick(now_ns());
        flush_dirty();
    }
};

// Starts a connection to the loopback address and returns without waiting for it. True means under
// way, not connected: the caller drives the loop until the client is ready or closed. A user name
// and password have to be set before the call, as the CONNECT is encoded here. On false the client
// is closed with the reason in error.
bool Client::open(Loop& owner, int port, std::string client_id, int protocol_level, int keepalive_s, bool clean)
{
    loop = &owner;
    id = std::move(client_id);
    protocol = protocol_level;
    keepalive = keepalive_s;
    opened_ns = now_ns();
    last_send_ns = opened_ns;
    // Starting room of 64 KiB per client; read_some() enlarges it when a packet needs more.
    in.resize(64 * 1024);
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        state = State::closed;
        error = std::string("socket: ") + strerror(errno);
        return false;
    }
    int on = 1;
    // Without this option the kernel may hold back a small packet until earlier data is
    // acknowledged, and that delay would show up in the measured latencies.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // EINPROGRESS is the normal outcome for a non-blocking socket; the result arrives later as an
    // event. Anything else is final, and the client is closed before the loop has ever seen it.
    if (rc != 0 && errno != EINPROGRESS) {
        error = std::string("connect: ") + strerror(errno);
        close(fd);
        fd = -1;
        state = State::closed;
        return false;
    }
    // A connect may also succeed at once, in which case the CONNECT can leave with the next flush.
    tcp_up = rc == 0;
    state = State::connecting;
    loop->watch(this);
    encode_connect(out, protocol, id, keepalive, clean, username, password);
    queued();
    return true;
}

// To be called after packets are appended to the buffer: it puts the client on the loop's list.
// Without it the bytes would stay until something else caused a flush.
void Client::queued()
{
    last_send_ns = now_ns();
    loop->mark_dirty(this);
}

// Counts up and wraps from 65535 to 1, as 0 is not a valid id in MQTT, and skips ids whose flow is
// unfinished. It would not end if all 65535 ids were in flight; the publishing loops stay far
// below that with their windows.
uint16_t Client::next_msgid()
{
    do {
        last_msgid = static_cast<uint16_t>(last_msgid + 1);
    } while (last_msgid == 0 || outflight.count(last_msgid) != 0);
    return last_msgid;
}

// Queues one publication and returns its message id, or 0 at QoS 0, which has no flow to follow.
// It does not test the state: callers check ready() first and keep their own limit on flows in
// flight. The end of the flow is reported through on_complete.
uint16_t Client::publish(std::string_view topic, std::string_view payload, int qos, bool retain)
{
    uint16_t msgid = 0;
    if (qos > 0) {
        msgid = next_msgid();
        // Entered before the packet is queued, so the acknowledgement always finds its flow. At
        // QoS 2 the first answer expected is PUBREC.
        outflight[msgid] = qos == 1 ? PUBACK : PUBREC;
    }
    encode_publish(out, topic, payload, qos, retain, false, msgid);
    queued();
    return msgid;
}

uint16_t Client::subscribe(std::string_view filter, int qos)
{
    // The id does not go into the table of publications; only the count of open SUBACKs records
    // that an answer is due.
    uint16_t msgid = next_msgid();
    ++subacks_pending;
    encode_subscribe(out, msgid, filter, qos);
    queued();
    return msgid;
}

// Best effort: the DISCONNECT goes out if the socket takes it now, then the socket is closed.
void Client::disconnect()
{
    if (state == State::closed)
        return;
    // While TCP is still connecting the broker has seen nothing of this client, so there is no
    // session to end and nothing to send.
    if (tcp_up) {
        encode_empty(out, DISCONNECT);
        flush();
    }
    // The flush may itself have failed and closed the client. The flag is then left unset, and the
    // client counts as failed rather than as disconnected by us.
    if (state != State::closed) {
        closed_by_us = true;
        fail("disconnected");
    }
}

// The single way into the closed state, for errors and for intended ends alike. It sends nothing,
// so the broker sees the socket go without a DISCONNECT. Calling it again has no effect, and the
// first reason is kept.
void Client::fail(std::string reason)
{
    if (state == State::closed)
        return;
    if (error.empty())
        error = std::move(reason);
    // From here on the other methods leave the client alone: parse() and read_some() test the
    // state after each packet, since a handler can end the connection in the middle of a buffer.
    state = State::closed;
    closed_ns = now_ns();
    if (fd >= 0)
        close(fd); // also leaves the epoll set
    fd = -1;
}

void Client::flush()
{
    if (!tcp_up || fd < 0)
        return;
    // Writes until the buffer is empty or the socket is full. What remains in the second case goes
    // out when epoll reports the socket writable again.
    while (out_pos < out.size()) {
        // MSG_NOSIGNAL turns a write to a connection the broker has closed into an error return
        // instead of a SIGPIPE.
        ssize_t sent = send(fd, out.data() + out_pos, out.size() - out_pos, MSG_NOSIGNAL);
        if (sent > 0) {
            out_pos += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Removing the sent part moves all the bytes behind it, so it is done only after more
            // than 1 MiB has gone out. Without it the buffer of a client that never quite catches
            // up would grow for the whole run.
            if (out_pos > (1u << 20)) {
                out.erase(0, out_pos);
                out_pos = 0;
            }
            loop->want_write(this, true);
            return;
        }
        fail(std::string("send: ") + strerror(errno));
        return;
    }
    // Everything is sent: offset and buffer restart together, and EPOLLOUT is no longer wanted.
    out.clear();
    out_pos = 0;
    loop->want_write(this, false);
}

void Client::handle_events(uint32_t events)
{
    // An event can belong to a client that a handler closed earlier in the same batch; its
    // descriptor is gone by then.
    if (state == State::closed)
        return;
    if (!tcp_up) {
        // A connect that finished, well or badly, shows as writable or as an error. Other events
        // say nothing about it yet.
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
            return;
        // Writability alone does not mean success. SO_ERROR holds the result of the connect, and 0
        // says that it worked.
        int socket_error = 0;
        socklen_t length = sizeof socket_error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &socket_error, &length);
        if (socket_error != 0) {
            fail(std::string("connect: ") + strerror(socket_error));
            return;
        }
        tcp_up = true;
        // The CONNECT queued in open() goes out here, as the first packet on the connection.
        flush();
    }
    // Errors and hang-ups are read as well: recv() first returns data that came before the end,
    // such as a refusing CONNACK, and then reports the end or the error itself.
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP))
        read_some();
    if (state != State::closed && (events & EPOLLOUT))
        flush();
}

void Client::read_some()
{
    // At most 16 reads per event, so one busy connection cannot keep the others waiting. Data left
    // in the socket is reported again by the next epoll_wait().
    for (int reads = 0; reads < 16 && state != State::closed; ++reads) {
        // Keeps at least 16 KiB free by doubling, so a packet larger than the buffer fits after a
        // few rounds. The buffer is resized only here, between calls of parse(), which keeps the
        // pointers given to the callbacks valid.
        if (in.size() - in_len < 16 * 1024)
            in.resize(in.size() * 2);
        ssize_t count = recv(fd, in.data() + in_len, in.size() - in_len, 0);
        if (count > 0) {
            in_len += static_cast<size_t>(count);
            // Complete packets are taken out after each read, which frees room for the next one.
            // The client may be closed afterwards; the loop condition tests for that.
            parse();
            continue;
        }
        if (count == 0) {
            fail("closed by the broker");
            return;
        }
        if (errno == EINTR)
            continue;
        // An empty socket is the usual end of the loop, not a failure.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            fail(std::string("recv: ") + strerror(errno));
        return;
    }
}

// Takes complete packets from the front of the buffer and leaves a partial one for the next read.
// TCP keeps no packet boundaries, so a read may end anywhere, even within the length field.
void Client::parse()
{
    size_t pos = 0;
    while (state != State::closed && in_len - pos >= 2) {
        size_t remaining = 0;
        size_t multiplier = 1;
        size_t header = 1;
        bool complete = false;
        // Decodes the base 128 length: for the digits 0xC1 0x02 it adds 65 * 1 and 2 * 128, giving
        // 321. The variable header ends up as the size of the type byte plus the digits, here 3.
        while (pos + header < in_len) {
            uint8_t digit = in[pos + header];
            remaining += (digit & 0x7F) * multiplier;
            multiplier *= 128;
            ++header;
            if (!(digit & 0x80)) {
                complete = true;
                break;
            }
            // Reached only if the digit just read announces another one. After four digits header
            // is 5, and a fifth digit is not allowed.
            if (header > 4) {
                fail("malformed remaining length from the broker");
                return;
            }
        }
        // The length field itself is cut off; the same bytes are decoded again when more have
        // arrived.
        if (!complete)
            break;
        if (remaining > MAX_REMAINING_LENGTH) {
            fail("oversized packet from the broker");
            return;
        }
        // The packet is announced in full but not yet here.
        if (in_len - pos < header + remaining)
            break;
        // The body is passed as a pointer into the buffer, without a copy.
        handle_packet(in[pos] >> 4, in[pos] & 0x0F, in.data() + pos + header, remaining);
        pos += header + remaining;
    }
    // The unread rest moves to the front once per call, not once per packet, so a read full of
    // small packets costs a single move.
    if (pos > 0 && state != State::closed) {
        memmove(in.data(), in.data() + pos, in_len - pos);
        in_len -= pos;
    }
}

// Handles one complete packet: it advances the flow the packet belongs to, queues the answer the
// protocol asks for, and runs the client's callback. A packet that breaks the protocol closes the
// connection through fail(), while an acknowledgement without a matching flow is merely counted.
void Client::handle_packet(uint8_t type, uint8_t flags, const uint8_t* body, size_t length)
{
    auto msgid_of = [&]() -> uint16_t { return static_cast<uint16_t>((body[0] << 8) | body[1]); };
    // Guards the two bytes that msgid_of() and the CONNACK branch read. PINGRESP has no body, and
    // PUBLISH and SUBACK check their own lengths below.
    if (type != PUBLISH && type != PINGRESP && type != SUBACK && length < 2) {
        fail("short packet from the broker");
        return;
    }
    switch (type) {
    case CONNACK:
        // Valid once per connection, as the answer to our CONNECT; in the ready state a second one
        // is an error.
        if (state != State::connecting) {
            fail("unexpected CONNACK");
            return;
        }
        // The second byte is the return code. Anything but 0 is a refusal, for instance of the
        // user name and password, and its number ends up in the result line.
        if (body[1] != 0) {
            fail("CONNACK return code " + std::to_string(body[1]));
            return;
        }
        state = State::ready;
        connack_ns = now_ns();
        // Most scenarios subscribe from here, within the same call that makes the client ready. An
        // observer between two passes therefore never sees a ready client whose subscription has
        // not yet been counted as pending.
        if (on_connack)
            on_connack(*this);
        return;
    case PUBLISH: {
        int qos = (flags >> 1) & 0x03;
        bool retain = flags & 0x01;
        if (length < 2 || qos == 3) {
            fail("malformed PUBLISH from the broker");
            return;
        }
        size_t topic_length = static_cast<size_t>((body[0] << 8) | body[1]);
        // Where the payload starts: a topic of 5 bytes at QoS 1 gives 2 + 5 + 2 = 9. An offset
        // equal to the length is valid and means an empty payload, hence the strict comparison
        // below.
        size_t offset = 2 + topic_length + (qos > 0 ? 2 : 0);
        if (offset > length) {
            fail("malformed PUBLISH from the broker");
            return;
        }
        std::string_view topic(reinterpret_cast<const char*>(body + 2), topic_length);
        std::string_view payload(reinterpret_cast<const char*>(body + offset), length - offset);
        uint16_t msgid = qos > 0 ? static_cast<uint16_t>((body[2 + topic_length] << 8) | body[3 + topic_length]) : 0;
        // The acknowledgement is queued before the handler runs but leaves with the next flush,
        // after the handlers of this pass.
        if (qos == 1) {
            encode_ack(out, PUBACK, msgid);
            queued();
        } else if (qos == 2) {
            encode_ack(out, PUBREC, msgid);
            queued();
            // The id stays in the set until the broker's PUBREL. A second PUBLISH with it is a
            // repeat: it has been answered with another PUBREC above, and returning here keeps it
            // from the handler.
            if (!inbound_qos2.insert(msgid).second) {
                ++g_qos2_resent; // not delivered twice
                return;
            }
        }
        if (on_publish)
            on_publish(*this, topic, payload, qos, retain);
        return;
    }
    case PUBACK:
    case PUBCOMP: {
        auto found = outflight.find(msgid_of());
        // The kind has to match too: a PUBACK for a QoS 2 flow, or a PUBCOMP before its PUBREC,
        // counts as unexpected and leaves the flow in place.
        if (found == outflight.end() || found->second != type) {
            ++g_unexpected_acks;
            return;
        }
        // Removed before the callback, so that the handler already sees the smaller number in
        // flight and may publish again.
        outflight.erase(found);
        if (on_complete)
            on_complete(*this, msgid_of());
        return;
    }
    case PUBREC: {
        auto found = outflight.find(msgid_of());
        // PUBCOMP is accepted here as well, since a repeated PUBREC finds the flow already one
        // step further; that is not an oddity.
        if (found == outflight.end() || (found->second != PUBREC && found->second != PUBCOMP))
            ++g_unexpected_acks;
        else
            found->second = PUBCOMP;
        // The PUBREL is sent for an unknown id too, which lets the broker finish its side of the
        // flow instead of waiting.
        encode_ack(out, PUBREL, msgid_of());
        queued();
        return;
    }
    case PUBREL:
        // The id is free for a new message from now on. The PUBCOMP goes out whether or not the id
        // was known, because a repeated PUBREL needs an answer as well.
        inbound_qos2.erase(msgid_of());
        encode_ack(out, PUBCOMP, msgid_of());
        queued();
        return;
    case SUBACK: {
        // Two bytes of message id and one return code.
        if (length < 3) {
            fail("short SUBACK from the broker");
            return;
        }
        // A refusal also settles the pending count. Whoever needs the subscription to be granted
        // must look at suback_failures too.
        --subacks_pending;
        int granted = body[2];
        if (granted == SUBACK_FAILURE)
            ++suback_failures;
        if (on_suback)
            on_suback(*this, granted);
        return;
    }
    case UNSUBACK:
    case PINGRESP:
        return;
    default:
        fail("unexpected packet type " + std::to_string(type) + " from the broker");
        return;
    }
}

// Drives the loop until done() holds; false when the bound or the run's deadline came first.
bool await(Loop& loop, const std::function<bool()>& done, int64_t bound_ns)
{
    // The condition is tested before the clock, so one that already holds gives true even after
    // the limit. It is evaluated again on each pass, and some callers use that to publish from
    // inside it.
    int64_t limit = std::min(bound_ns, g_deadline_ns);
    while (!done()) {
        if (now_ns() >= limit)
            return false;
        // The short timeout matters when the condition depends on the clock or on another thread,
        // neither of which wakes this epoll_wait(): it is noticed about 2 ms late at most.
        loop.run_once(2);
    }
    return true;
}

// A loop of its own on a thread of its own, for the receiving side of a scenario. The loop is driven by the main
// thread before start() and after join(), by the worker thread only in between.
struct Worker {
    Loop loop;
    std::thread thread;
    // Tested between passes, so the thread ends within one pass of the loop, about 2 ms when
    // nothing arrives.
    std::atomic<bool> stop{false};

    void start()
    {
        stop = false;
        thread = std::thread([this] {
            while (!stop.load(std::memory_order_relaxed))
                loop.run_once(2);
        });
    }
    void join()
    {
        // Can be called more than once, or without a start(): joinable() is false in both cases.
        // After it returns, plain fields written by the worker thread may be read, as joining a
        // thread makes its writes visible.
        stop = true;
        if (thread.joinable())
            thread.join();
    }
    // Destroying a std::thread that is still joinable would end the program, so the destructor
    // joins on any path out of a scenario.
    ~Worker() { join(); }
};

// ---------------------------------------------------------------------------------------------------------------
// Options and the result line

struct Options {
    std::string scenario;
    std::string broker = "broker";
    std::string mode = "fixed";
    std::string json_path;
    int port = 0;
    int pid = 0;
    // The level number sent in CONNECT: 3 or 4.
    int protocol = 4;
    int qos = 0;
    int round = 1;
    bool smoke = false;
    double duration = 0;     // scenario default when 0
    double rate = 0;         // scenario default when 0
    double deadline = 0;     // scenario default when 0
    double soak_seconds = 0; // scenario default when 0
    int connections = 0;
    int retained = 0;
    // This and the next figure are the broker's limits as the generator assumes them. They do not
    // configure the broker. The first is also the publishers' window, and the sum of both decides
    // in report_delivery() whether a loss may be by design.
    int max_inflight = 10;
    int max_queued = 1000;
    std::string password; // of the password-storm users
    double drain_idle = 6; // the broker may hold queued messages until its next housekeeping pass
    int remote_port = 0;   // bridge: broker B, where the subscriber is
    std::string pinning;   // how run.sh placed the brokers and the load on CPUs, for the result line
    std::string strace;    // syscalls: the strace executable
};

std::string json_escape(std::string_view text)
{
    std::string escaped;
    for (char c : text) {
        if (c == '"' || c == '\\') {
            escaped.push_back('\\');
            escaped.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char code[8];
            snprintf(code, sizeof code, "\\u%04x", c);
            escaped += code;
        } else
            escaped.push_back(c);
    }
    return escaped;
}

// Collects what a scenario reports, in the order of reporting. A run is valid as long as problems
// stays empty; scenarios add reasons and mostly go on, so that one line can show several of them
// beside the figures.
struct Result {
    std::vector<std::pair<std::string, std::string>> fields; // key, JSON value
    std::vector<std::string> summary_keys;                   // the figures the summary takes medians of
    std::vector<std::string> problems;                       // why the run is invalid
    std::vector<std::string> warnings;                       // a figure missing, the run still valid

    void set(const std::string& key, std::string json)
    {
        // A key set again keeps its first position and takes the new value. JSON objects should
        // not repeat a key, and the linear search is cheap for a few dozen fields.
        for (auto& field : fields)
            if (field.first == key) {
                field.second = std::move(json);
                return;
            }
        fields.emplace_back(key, std::move(json));
    }
    void number(const std::string& key, double value)
    {
        // JSON has no NaN or infinity; a figure that could not be measured is written as null.
        if (!std::isfinite(value)) {
            set(key, "null");
            return;
        }
        char text[64];
        // Whole numbers are printed without decimals, others with three: 200 gives 200 and 2.5
        // gives 2.500. Below 1e15 a double still holds whole numbers exactly.
        if (value == std::floor(value) && std::fabs(value) < 1e15)
            snprintf(text, sizeof text, "%.0f", value);
        else
            snprintf(text, sizeof text, "%.3f", value);
        set(key, text);
    }
    void text(const std::string& key, std::string_view value) { set(key, "\"" + json_escape(value) + "\""); }
    void flag(const std::string& key, bool value) { set(key, value ? "true" : "false"); }
    void metric(const std::string& key, double value)
    {
        // As number(), and the key is also listed for the summary, once even if the metric is set
        // again.
        number(key, value);
        if (std::find(summary_keys.begin(), summary_keys.end(), key) == summary_keys.end())
            summary_keys.push_back(key);
    }
    void invalid(std::string reason) { problems.push_back(std::move(reason)); }
    void warn(std::string reason) { warnings.push_back(std::move(reason)); }
    // Returns the stored JSON text, so a string value comes with its quotes.
    std::string value(const std::string& key) const
    {
        for (const auto& field : fields)
            if (field.first == key)
                return field.second;
        return "null";
    }
};

std::string protocol_name(int protocol) { return protocol == 3 ? "3.1" : "3.1.1"; }

// The low 32 bits of the nonce as eight hexadecimal digits. Topics and client ids carry this short
// form, payloads the whole nonce.
std::string nonce_text() { char text[24]; snprintf(text, sizeof text, "%08llx", static_cast<unsigned long long>(g_nonce & 0xFFFFFFFFu)); return text; }

// Client identifiers stay within the 23 characters that MQTT 3.1 allows.
std::string client_id(char role, int index)
{
    // The role letter keeps clients of one run apart that share an index. A two-letter prefix,
    // eight digits, the letter and an index up to 9999 make 15 characters at most. Two clients
    // with the same id would push each other out, as a broker allows one connection per id.
    char text[32];
    snprintf(text, sizeof text, "qb%s%c%d", nonce_text().c_str(), role, index);
    return text;
}

// Reasons of clients that failed, at most a few, for the result line.
void note_failures(Result& result, const std::vector<std::unique_ptr<Client>>& clients, const char* role)
{
    // Only the first reason is quoted, as a broker that goes away tends to fail all connections in
    // the same way. Clients we closed ourselves do not count.
    int failures = 0;
    std::string first;
    for (const auto& client : clients)
        if (client->failed()) {
            if (failures++ == 0)
                first = client->error;
        }
    if (failures > 0)
        result.invalid(std::to_string(failures) + " " + role + " connection(s) failed (first: " + first + ")");
}

bool connect_clients(Loop& loop, std::vector<std::unique_ptr<Client>>& clients, double seconds)
{
    // Waits until each client is either ready with its subscriptions answered, or closed, and
    // returns true only if none is closed. Counting closed clients as settled ends the wait early
    // when some fail, rather than using up the whole time. The callbacks that subscribe must be
    // set before.
    return await(loop, [&] {
        for (const auto& client : clients)
            if (!client->ready() || client->subacks_pending > 0)
                if (!client->closed())
                    return false;
        return true;
    }, now_ns() + seconds_ns(seconds)) && std::none_of(clients.begin(), clients.end(), [](const auto& c) { return c->closed(); });
}

std::unique_ptr<Client> new_client(Loop& loop, const Options& options, char role, int index, int keepalive = 60,
                                   bool clean = true)
{
    auto client = std::make_unique<Client>();
    client->index = index;
    // The result is not looked at: if open() fails, the client is closed with its error set, and
    // connect_clients() and note_failures() find it like any other failure.
    client->open(loop, options.port, client_id(role, index), options.protocol, keepalive, clean);
    return client;
}

void disconnect_all(Loop& loop, std::vector<std::unique_ptr<Client>>& clients)
{
    // Each disconnect() flushes its own output and closes the socket, so there is no wait for the
    // broker here. The loop must not be running on another thread.
    for (auto& client : clients)
        client->disconnect();
    loop.flush_dirty();
}

// What a receiving client records about the benchmark messages it gets. Touched by its own loop's thread only,
// except the atomics, which the publishing side reads to pace itself and to see the queue toward it.
struct Receiver {
    SeqTracker tracker;
    Latency latency;
    // Messages received up to the end of the publishing phase. Rates are computed from these, so
    // deliveries made while the queues drain do not flatter the broker.
    uint64_t in_window = 0;
    uint64_t foreign = 0; // messages without this run's stamp
    std::atomic<uint64_t> received{0};
    std::atomic<int64_t> last_ns{0};
    // Shared by the receivers of a scenario and written by the main thread while the workers run,
    // hence atomic. Without it nothing is counted in the window.
    const std::atomic<int64_t>* window_end = nullptr;

    void attach(Client& client)
    {
        // The handler holds the receiver's address, so a receiver must neither move nor go away
        // while its client can still receive. Scenarios with many of them keep each in a
        // unique_ptr for this reason.
        client.on_publish = [this](Client&, std::string_view, std::string_view payload, int, bool) {
            Stamp stamp;
            int64_t now = now_ns();
            if (!read_stamp(payload, stamp)) {
                ++foreign;
                return;
            }
            // The interval runs from just before the publisher encoded the message until this
            // handler was called, so it includes time spent in buffers on both sides.
            latency.add(now - stamp.sent_ns);
            tracker.record(stamp.publisher, stamp.seq);
            if (window_end && now <= window_end->load(std::memory_order_relaxed))
                ++in_window;
            last_ns.store(now, std::memory_order_relaxed);
            // Counts duplicates as well, unlike the tracker's distinct. The main thread reads it
            // while this one writes, and relaxed order is enough because no other data is read on
            // the strength of it; the plain fields are read after the worker was joined.
            received.fetch_add(1, std::memory_order_relaxed);
        };
    }
};

// The common end of the message scenarios: losses, duplicates, latency, and whether losses were by design.
void report_delivery(Result& result, Latency& latency, uint64_t expected, uint64_t distinct, uint64_t received,
                     uint64_t duplicates, uint64_t reordered, int64_t max_outstanding, const Options& options,
                     int qos)
{
    // Guarded against going below zero. With 5000 expected and 4990 distinct, 10 are lost; if at
    // most 900 were outstanding, which is within the default 10 + 1000, no queue can have
    // overflowed and the run is invalid. With 1500 outstanding the same loss is only reported.
    uint64_t lost = expected > distinct ? expected - distinct : 0;
    // A subscriber's queue can overflow only when more than the inflight window and the queue were outstanding
    // toward it at some moment; counted from the publishing side, so it includes what was still in the sockets.
    bool limit_possible = max_outstanding > options.max_inflight + options.max_queued;
    result.number("expected", static_cast<double>(expected));
    result.number("received", static_cast<double>(received));
    result.metric("lost", static_cast<double>(lost));
    // Nothing expected gives 0 rather than a division by zero.
    result.number("lost_pct", expected ? 100.0 * static_cast<double>(lost) / static_cast<double>(expected) : 0);
    result.number("duplicates", static_cast<double>(duplicates));
    result.number("reordered", static_cast<double>(reordered));
    result.number("max_outstanding", static_cast<double>(max_outstanding));
    result.flag("queue_limit_possible", limit_possible);
    result.metric("p50_us", latency.percentile_us(0.50));
    result.metric("p99_us", latency.percentile_us(0.99));
    result.metric("max_us", latency.percentile_us(1.0));
    if (received == 0)
        result.invalid("nothing received");
    else if (lost > 0 && !limit_possible)
        result.invalid(std::to_string(lost) + " messages lost although no queue limit was reached");
    // Exactly-once delivery holds at QoS 2 alone; at QoS 1 a duplicate is allowed and is merely
    // counted.
    if (qos == 2 && duplicates > 0)
        result.invalid(std::to_string(duplicates) + " duplicates at QoS 2");
}

// After the publishing phase: keep both sides running until everything expected arrived and the publishers'
// flows completed, until nothing moved for drain_idle seconds, or until the deadline.
void drain(Loop& loop, std::vector<std::unique_ptr<Client>>& publishers, const std::function<uint64_t()>& received,
           uint64_t expected, const Options& options, Result& result)
{
    uint64_t last_count = received();
    int64_t last_change = now_ns();
    // Publishers that lost their connection are left out, since their flows can no longer finish
    // and would hold up the drain until the idle bound.
    auto settled = [&] {
        for (const auto& publisher : publishers)
            if (!publisher->closed() && (publisher->inflight() > 0 || publisher->pending_out() > 0))
                return false;
        return true;
    };
    while (true) {
        uint64_t count = received();
        int64_t now = now_ns();
        // Both halves are needed: at QoS 2 the last message can arrive before the publisher's own
        // flow is complete, and at QoS 0 there are no flows, just bytes still to be sent.
        if (count >= expected && settled())
            break;
        if (count != last_count) {
            last_count = count;
            last_change = now;
        }
        // Counted from the last change in deliveries, so a slow but steady broker is given as long
        // as it needs, up to the deadline. Losing messages ends here too, without a verdict: that
        // is left to report_delivery().
        if (now - last_change > seconds_ns(options.drain_idle))
            break;
        if (now >= g_deadline_ns) {
            result.invalid("deadline passed while waiting for deliveries");
            break;
        }
        loop.run_once(2);
    }
    uint64_t unacked = 0;
    // Closed publishers are included here: publications left unanswered by a lost connection are
    // reported too.
    for (const auto& publisher : publishers)
        unacked += publisher->inflight();
    result.number("publisher_unacknowledged", static_cast<double>(unacked));
    if (unacked > 0)
        result.invalid(std::to_string(unacked) + " publications never acknowledged by the broker");
}

// ---------------------------------------------------------------------------------------------------------------
// Scenario 1: fan-in. Eight publishers, one wildcard subscriber.

void scenario_fan_in(const Options& options, Result& result)
{
    constexpr int PUBLISHERS = 8;
    // In flat mode there is no rate: publishers send as fast as the window and their buffers
    // allow. In fixed mode the offered rate is given, and the latencies are the figure of
    // interest.
    const bool flat = options.mode == "flat";
    const double duration = options.duration > 0 ? options.duration : (options.smoke ? 0.5 : 5);
    const double rate = options.rate > 0 ? options.rate : (options.smoke ? 2000 : 5000);
    // Publisher-side QoS 1/2 flows in flight: no more than the broker takes in. A broker may drop a QoS 2
    // PUBLISH beyond its inbound limit without an answer, expecting a re-send that this client does not make.
    const size_t window = static_cast<size_t>(options.max_inflight);
    const std::string base = "bench/" + nonce_text() + "/fanin";

    // The subscriber has a thread of its own, so that a burst of publishing does not delay the
    // reading and with it the arrival times.
    Worker worker;
    Receiver receiver;
    // Until the start is known nothing lies past the window. The real end is stored below, when
    // the worker is already running.
    std::atomic<int64_t> window_end{INT64_MAX};
    receiver.window_end = &window_end;
    std::vector<std::unique_ptr<Client>> subscribers;
    subscribers.push_back(new_client(worker.loop, options, 's', 0));
    receiver.attach(*subscribers[0]);
    subscribers[0]->on_connack = [&](Client& client) { client.subscribe(base + "/+", options.qos); };
    bool ready = connect_clients(worker.loop, subscribers, 10);

    Loop loop;
    std::vector<std::unique_ptr<Client>> publishers;
    for (int i = 0; i < PUBLISHERS; ++i)
        publishers.push_back(new_client(loop, options, 'p', i));
    // The call stands first, so the publishers are connected even if the subscriber failed and the
    // result can name the failures of both.
    ready = connect_clients(loop, publishers, 10) && ready;
    if (!ready) {
        note_failures(result, subscribers, "subscriber");
        note_failures(result, publishers, "publisher");
        result.invalid("clients did not connect and subscribe");
        return;
    }

    std::vector<std::string> topics;
    for (int i = 0; i < PUBLISHERS; ++i)
        topics.push_back(base + "/" + std::to_string(i));
    std::vector<uint64_t> sent(PUBLISHERS, 0);
    uint64_t total_sent = 0;
    int64_t max_outstanding = 0;
    worker.start();
    const int64_t start = now_ns();
    const int64_t end = start + seconds_ns(duration);
    // Visible to the receiving thread through the atomic; a message handled after this moment
    // counts for the rate only if it arrives before the end.
    window_end = end;
    while (true) {
        int64_t now = now_ns();
        if (now >= end || now >= g_deadline_ns)
            break;
        bool more = false;
        // How many messages each publisher should have sent by now, derived from the start rather
        // than from the last pass, so a late pass is made up for. At 5000 per second each of the 8
        // owes 625 per second: after 0.1 s that is 62 + 1 = 63. The 1 lets the first message go at
        // once.
        uint64_t due = flat ? UINT64_MAX
                            : static_cast<uint64_t>(elapsed_s(start, now) * rate / PUBLISHERS) + 1;
        for (int i = 0; i < PUBLISHERS; ++i) {
            Client& publisher = *publishers[i];
            // The byte limit stops a publisher whose socket is full. At QoS 0 it is the only brake
            // in flat mode, since no acknowledgements come back.
            while (publisher.ready() && sent[i] < due && publisher.pending_out() < 64 * 1024
                   && (options.qos == 0 || publisher.inflight() < window)) {
                publisher.publish(topics[i], make_payload(static_cast<uint32_t>(i), sent[i], now_ns()), options.qos,
                                  false);
                ++sent[i];
                ++total_sent;
                // In flat mode a pass that sent something is followed by one without a wait. If
                // all publishers were blocked, the loop waits up to 1 ms for acknowledgements or
                // buffer space instead of spinning.
                more = flat;
            }
        }
        // With one subscriber each publication stands for one delivery, so the difference is what
        // is under way in the broker and the sockets. Its maximum later decides whether a loss can
        // be by design.
        int64_t outstanding = static_cast<int64_t>(total_sent)
                              - static_cast<int64_t>(receiver.received.load(std::memory_order_relaxed));
        max_outstanding = std::max(max_outstanding, outstanding);
        loop.run_once(more ? 0 : 1);
    }
    const double publish_s = elapsed_s(start, now_ns());
    drain(loop, publishers, [&] { return receiver.received.load(); }, total_sent, options, result);
    // Must come before the lines below: latencies, tracker and in_window belong to the worker
    // thread until it has ended.
    worker.join();

    result.number("publishers", PUBLISHERS);
    result.number("duration_s", publish_s);
    if (!flat)
        result.number("rate_offered_target", rate);
    result.number("offered_per_s", static_cast<double>(total_sent) / publish_s);
    result.metric("delivered_per_s", static_cast<double>(receiver.in_window) / publish_s);
    report_delivery(result, receiver.latency, total_sent, receiver.tracker.distinct, receiver.received.load(),
                    receiver.tracker.duplicates, receiver.tracker.reordered, max_outstanding, options, options.qos);
    // A broker may close the session of a subscriber that kept its queue overflowing (Quillmark does so after
    // ten times max_queued_messages discards): by design, like the losses, when that many were lost.
    uint64_t lost = total_sent - std::min(total_sent, receiver.tracker.distinct);
    // With the default queue of 1000 more than 10000 lost messages are needed before the broker's
    // closing of the subscriber is taken as intended. In that case the failure is left out of the
    // problems below, but the flag is reported either way.
    bool slow_consumer_closed = subscribers[0]->failed()
                                && lost > static_cast<uint64_t>(options.max_queued) * DISCARD_LIMIT_FACTOR;
    result.flag("subscriber_closed_by_broker", subscribers[0]->failed());
    // The rate over the whole phase would be misleading if the subscriber was gone early, so a
    // second figure covers the time it was connected.
    if (subscribers[0]->failed() && subscribers[0]->closed_ns > start) {
        double connected_s = elapsed_s(start, subscribers[0]->closed_ns);
        result.number("subscriber_closed_after_s", connected_s);
        result.number("delivered_per_s_while_connected", static_cast<double>(receiver.received.load()) / connected_s);
    }
    if (!slow_consumer_closed)
        note_failures(result, subscribers, "subscriber");
    note_failures(result, publishers, "publisher");
    disconnect_all(worker.loop, subscribers);
    disconnect_all(loop, publishers);
}

// ---------------------------------------------------------------------------------------------------------------
// Scenario 2: fan-out. One publisher, a hundred subscribers on one topic.


// What the slowest receiver has received, and what all have together.
uint64_t slowest_receiver(const std::vector<std::unique_ptr<Receiver>>& receivers)
{
    // The starting value is also the result for an empty list; the callers always have receivers.
    uint64_t least = UINT64_MAX;
    for (const auto& receiver : receivers)
        least = std::min(least, receiver->received.load(std::memory_order_relaxed));
    return least;
}

uint64_t deliveries_of(const std::vector<std::unique_ptr<Receiver>>& receivers)
{
    // Grows by up to one per subscriber for each publication, so it is compared with publications
    // times subscribers.
    uint64_t total = 0;
    for (const auto& receiver : receivers)
        total += receiver->received.load(std::memory_order_relaxed);
    return total;
}

void scenario_fan_out(const Options& options, Result& result)
{
    constexpr int SUBSCRIBERS = 100;
    constexpr int WORKERS = 2;
    const bool flat = options.mode == "flat";
    const double duration = options.duration > 0 ? options.duration : (options.smoke ? 0.5 : 5);
    const double rate = options.rate > 0 ? options.rate : (options.smoke ? 50 : 200);
    // Flat out is paced by the slowest subscriber: at most this many messages not yet received by all of them,
    // well under the queue limit, so any loss is a fault.
    const uint64_t flat_window = 20;
    const std::string topic = "bench/" + nonce_text() + "/fanout";

    // Two receiving threads share the subscribers, even indices on the first and odd ones on the
    // second, 50 each. Reading with one thread would be more likely to measure the generator than
    // the broker.
    Worker workers[WORKERS];
    std::vector<std::unique_ptr<Receiver>> receivers;
    std::vector<std::unique_ptr<Client>> subscribers[WORKERS];
    std::atomic<int64_t> window_end{INT64_MAX};
    bool ready = true;
    for (int i = 0; i < SUBSCRIBERS; ++i) {
        receivers.push_back(std::make_unique<Receiver>());
        receivers.back()->window_end = &window_end;
        auto client = new_client(workers[i % WORKERS].loop, options, 's', i);
        receivers.back()->attach(*client);
        // The capture is by reference, so topic and options have to outlive the clients'
        // connections.
        client->on_connack = [&](Client& c) { c.subscribe(topic, options.qos); };
        subscribers[i % WORKERS].push_back(std::move(client));
    }
    for (int w = 0; w < WORKERS; ++w)
        ready = connect_clients(workers[w].loop, subscribers[w], 15) && ready;
    Loop loop;
    std::vector<std::unique_ptr<Client>> publishers;
    publishers.push_back(new_client(loop, options, 'p', 0));
    ready = connect_clients(loop, publishers, 10) && ready;
    if (!ready) {
        for (auto& group : subscribers)
            note_failures(result, group, "subscriber");
        note_failures(result, publishers, "publisher");
        result.invalid("clients did not connect and subscribe");
        return;
    }
    auto slowest = [&] { return slowest_receiver(receivers); };
    auto deliveries = [&] { return deliveries_of(receivers); };

    for (auto& worker : workers)
        worker.start();
    Client& publisher = *publishers[0];
    uint64_t sent = 0;
    int64_t max_outstanding = 0;
    const int64_t start = now_ns();
    const int64_t end = start + seconds_ns(duration);
    window_end = end;
    while (true) {
        int64_t now = now_ns();
        if (now >= end || now >= g_deadline_ns)
            break;
        uint64_t least = slowest();
        // In flat mode the target moves with the slowest subscriber: if it has 100 messages, up to
        // 120 may have been sent. In fixed mode the target follows the clock, with one message due
        // at once.
        uint64_t due = flat ? least + flat_window : static_cast<uint64_t>(elapsed_s(start, now) * rate) + 1;
        while (publisher.ready() && sent < due && publisher.pending_out() < 64 * 1024
               && (options.qos == 0 || publisher.inflight() < static_cast<size_t>(options.max_inflight))) {
            publisher.publish(topic, make_payload(0, sent, now_ns()), options.qos, false);
            ++sent;
        }
        // Taken against the slowest receiver, as each subscriber has a queue of its own and the
        // one furthest behind is the first to overflow. The value was read before the sending, so
        // it can only overstate the distance.
        max_outstanding = std::max(max_outstanding, static_cast<int64_t>(sent) - static_cast<int64_t>(least));
        loop.run_once(1);
    }
    const double publish_s = elapsed_s(start, now_ns());
    // Each publication is due at all 100 subscribers: 1000 sent mean 100000 expected deliveries.
    drain(loop, publishers, deliveries, sent * SUBSCRIBERS, options, result);
    for (auto& worker : workers)
        worker.join();

    // The percentiles are taken over all deliveries to all subscribers together, not per
    // subscriber and then averaged.
    Latency latency;
    uint64_t distinct = 0;
    uint64_t duplicates = 0;
    uint64_t reordered = 0;
    uint64_t in_window = 0;
    for (auto& receiver : receivers) {
        latency.merge(receiver->latency);
        distinct += receiver->tracker.distinct;
        duplicates += receiver->tracker.duplicates;
        reordered += receiver->tracker.reordered;
        in_window += receiver->in_window;
    }
    result.number("subscribers", SUBSCRIBERS);
    result.number("duration_s", publish_s);
    if (!flat)
        result.number("rate_offered_target", rate);
    result.number("published_per_s", static_cast<double>(sent) / publish_s);
    result.metric("deliveries_per_s", static_cast<double>(in_window) / publish_s);
    report_delivery(result, latency, sent * SUBSCRIBERS, distinct, deliveries(), duplicates, reordered,
                    max_outstanding, options, options.qos);
    for (int w = 0; w < WORKERS; ++w) {
        note_failures(result, subscribers[w], "subscriber");
        disconnect_all(workers[w].loop, subscribers[w]);
    }
    note_failures(result, publishers, "publisher");
    disconnect_all(loop, publishers);
}

// ---------------------------------------------------------------------------------------------------------------
// Scenario 3: round trip. One client publishes to its own subscription, one message at a time.

struct RoundTrips {
    uint64_t count = 0;
    double seconds = 0;
    Latency latency;
    // Set when a trip did not finish in its time or the connection was lost. The trips before it
    // remain valid samples.
    bool stalled = false;
};

// A round trip ends when the message came back and both QoS flows (ours and the broker's) are complete.
// At most `most` of them when given: a fixed count.
RoundTrips run_round_trips(Loop& loop, Client& client, const std::string& topic, int qos, double duration,
                           uint64_t most = UINT64_MAX)
{
    RoundTrips trips;
    uint64_t seq = 0;
    bool returned = false;
    bool acknowledged = false;
    client.on_publish = [&](Client&, std::string_view, std::string_view payload, int, bool) {
        Stamp stamp;
        // The sequence number must be the current one, so a late or repeated copy of an earlier
        // message does not end this trip too soon.
        if (read_stamp(payload, stamp) && stamp.seq == seq)
            returned = true;
    };
    client.on_complete = [&](Client&, uint16_t) { acknowledged = true; };
    const int64_t start = now_ns();
    const int64_t end = start + seconds_ns(duration);
    while (client.ready() && trips.count < most) {
        int64_t sent_ns = now_ns();
        if (sent_ns >= end)
            break;
        // Both flags are reset before the publication is queued, because any later pass of the
        // loop may set them.
        returned = false;
        // At QoS 0 there is nothing to wait for beyond the message itself.
        acknowledged = qos == 0;
        client.publish(topic, make_payload(0, seq, sent_ns), qos, false);
        // The set of inbound QoS 2 ids becomes empty when the broker's PUBREL has arrived. Waiting
        // for that keeps leftover packets of one trip from falling into the time of the next.
        bool done = await(loop, [&] { return client.closed() || (returned && acknowledged && client.inbound_qos2.empty()); },
                          sent_ns + 10 * NS_PER_S);
        if (!done || client.closed()) {
            trips.stalled = true;
            break;
        }
        // Measured to the end of both flows, so at QoS 1 and 2 this is longer than the time until
        // the message came back.
        trips.latency.add(now_ns() - sent_ns);
        ++trips.count;
        ++seq;
    }
    trips.seconds = elapsed_s(start, now_ns());
    // The handlers refer to local variables of this function and the client lives on, so they are
    // removed before returning.
    client.on_publish = nullptr;
    client.on_complete = nullptr;
    return trips;
}

// Opens the round-trip client and subscribes it to its own topic at the given QoS.
std::unique_ptr<Client> open_round_trip_client(Loop& loop, const Options& options, const std::string& topic, int qos,
                                               int index)
{
    auto client = new_client(loop, options, 'r', index);
    // Captured by value: the handler stays in the client after this function and its parameters
    // are gone.
    client->on_connack = [topic, qos](Client& c) { c.subscribe(topic, qos); };
    // The client is returned even if this wait failed. Callers test ready() and the pending SUBACK
    // themselves, so that they can report the client's error.
    await(loop, [&] { return client->closed() || (client->ready() && client->subacks_pending == 0); },
          now_ns() + 10 * NS_PER_S);
    return client;
}

void scenario_round_trip(const Options& options, Result& result)
{
    const double duration = options.duration > 0 ? options.duration : (options.smoke ? 0.5 : 3);
    const std::string topic = "bench/" + nonce_text() + "/rtt";
    Loop loop;
    std::vector<std::unique_ptr<Client>> clients;
    clients.push_back(open_round_trip_client(loop, options, topic, options.qos, 0));
    if (!clients[0]->ready() || clients[0]->subacks_pending > 0) {
        note_failures(result, clients, "round-trip");
        result.invalid("round-trip client did not connect and subscribe");
        return;
    }
    RoundTrips trips = run_round_trips(loop, *clients[0], topic, options.qos, duration);
    result.number("duration_s", trips.seconds);
    result.number("round_trips", static_cast<double>(trips.count));
    result.metric("round_trips_per_s", static_cast<double>(trips.count) / trips.seconds);
    result.metric("p50_us", trips.latency.percentile_us(0.50));
    result.metric("p99_us", trips.latency.percentile_us(0.99));
    result.number("max_us", trips.latency.percentile_us(1.0));
    if (trips.count == 0)
        result.invalid("nothing received");
    // A stall has two causes that look alike in the figures; the state of the client tells them
    // apart.
    if (trips.stalled)
        result.invalid(clients[0]->closed() ? "the connection was lost during the round trips"
                                            : "a round trip did not complete within 10 s");
    note_failures(result, clients, "round-trip");
    disconnect_all(loop, clients);
}

// ---------------------------------------------------------------------------------------------------------------
// Scenario 4: many idle connections, each connected and subscribed; then the round trip beside them.

void raise_file_limit()
{
    // Raises the soft limit to the hard one, which needs no privileges. Each connection takes a
    // descriptor, and 5000 of them exceed the soft limit of 1024 that is common on Linux. A
    // failure is ignored here and would show later as sockets that cannot be created.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void scenario_connections(const Options& options, Result& result)
{
    const int wanted = options.connections > 0 ? options.connections : (options.smoke ? 100 : 5000);
    const double rtt_seconds = options.duration > 0 ? options.duration : (options.smoke ? 0.3 : 2);
    constexpr int MAX_HANDSHAKES = 64;    // connections opened but not yet subscribed: stays under listen backlogs
    constexpr int64_t HANDSHAKE_NS = 15 * NS_PER_S;
    const std::string base = "bench/" + nonce_text() + "/idle/";
    Loop loop;
    std::vector<std::unique_ptr<Client>> clients;
    clients.reserve(static_cast<size_t>(wanted));

    // Read before the first connection is opened, as the base from which the memory per connection
    // is computed.
    long rss_before = read_rss_kb(options.pid);
    int in_progress = 0;
    int subscribed = 0;
    int failures = 0;
    std::string first_failure;
    // Lets the scan below skip the settled front part of the list; without it each pass would walk
    // through thousands of finished clients.
    size_t next_check = 0; // clients before this one have finished, one way or the other
    std::vector<char> finished;
    finished.reserve(static_cast<size_t>(wanted));
    const int64_t start = now_ns();
    // The time of the last success. The rate uses it in place of the loop's end, so waiting for
    // clients that never answer does not lower the figure.
    int64_t last_done = start;
    while (subscribed + failures < wanted) {
        int64_t now = now_ns();
        if (now >= g_deadline_ns) {
            result.invalid("deadline passed while connecting");
            break;
        }
        // Tops the open handshakes up to 64 on each pass, so a new connection starts as soon as an
        // earlier one is settled.
        while (in_progress < MAX_HANDSHAKES && static_cast<int>(clients.size()) < wanted) {
            int index = static_cast<int>(clients.size());
            auto client = std::make_unique<Client>();
            client->index = index;
            client->on_connack = [&base](Client& c) { c.subscribe(base + std::to_string(c.index), 0); };
            // With a keep-alive of 600 s the first ping would be due after 300 s, so within the
            // default deadline these connections stay silent.
            client->open(loop, options.port, client_id('c', index), options.protocol, 600, true);
            clients.push_back(std::move(client));
            finished.push_back(0);
            ++in_progress;
        }
        loop.run_once(1);
        now = now_ns();
        for (size_t i = next_check; i < clients.size(); ++i) {
            Client& client = *clients[i];
            if (finished[i])
                continue;
            // Checked together with the time since opening: a client that is done within this pass
            // is accepted even if it took longer than the bound.
            bool done = client.ready() && client.subacks_pending == 0;
            bool lost = client.closed() || now - client.opened_ns > HANDSHAKE_NS;
            if (!done && !lost)
                continue;
            finished[i] = 1;
            --in_progress;
            // A connection whose subscription was refused counts as failed, although it is ready
            // and its SUBACK has come.
            if (done && client.suback_failures == 0) {
                ++subscribed;
                last_done = now;
            } else {
                if (failures++ == 0)
                    first_failure = client.closed() ? client.error : std::string("no CONNACK/SUBACK within 15 s");
                // Closes the socket of a client that timed out or was refused, so it takes no
                // further part. On a client that is closed already it changes nothing.
                client.fail("gave up");
            }
        }
        // Clients finish out of order, so this moves just to the first unfinished one; those
        // behind it are marked individually.
        while (next_check < finished.size() && finished[next_check])
            ++next_check;
    }
    const double connect_s = elapsed_s(start, last_done);
    // Let the broker settle before reading its memory: the last sockets' buffers and records are in place.
    int64_t settle = now_ns() + 500 * NS_PER_MS;
    while (now_ns() < settle)
        loop.run_once(10);
    long rss_after = read_rss_kb(options.pid);

    result.number("connections_wanted", wanted);
    result.number("connections", subscribed);
    result.metric("failures", failures);
    if (failures > 0)
        result.invalid(std::to_string(failures) + " connections failed (first: " + first_failure + ")");
    result.metric("connect_per_s", subscribed > 0 ? subscribed / connect_s : 0);
    result.number("rss_before_kb", static_cast<double>(rss_before));
    result.number("rss_after_kb", static_cast<double>(rss_after));
    // Growth in kB, turned into bytes and divided by the connections: 50000 kB more for 5000 of
    // them make 10240 bytes each. It covers the broker process itself and not the socket buffers
    // in the kernel.
    if (rss_before >= 0 && rss_after >= 0 && subscribed > 0)
        result.metric("rss_per_connection_bytes", static_cast<double>(rss_after - rss_before) * 1024.0 / subscribed);

    // The round trip of scenario 3 beside the idle connections.
    const std::string topic = "bench/" + nonce_text() + "/rtt-busy";
    std::vector<std::unique_ptr<Client>> probes;
    // One client per QoS, each on a topic of its own, measured one after the other on the loop
    // that also holds the idle connections.
    for (int qos = 0; qos <= 2; ++qos) {
        probes.push_back(open_round_trip_client(loop, options, topic + std::to_string(qos), qos, qos));
        Client& probe = *probes.back();
        std::string prefix = "rtt_q" + std::to_string(qos) + "_";
        if (!probe.ready() || probe.subacks_pending > 0) {
            result.invalid("round-trip client at QoS " + std::to_string(qos) + " did not connect and subscribe");
            // The other QoS levels are still measured; the missing figures stay out of the result.
            continue;
        }
        RoundTrips trips = run_round_trips(loop, probe, topic + std::to_string(qos), qos, rtt_seconds);
        // The total time includes a stalled trip, so the rate drops in that case while the
        // percentiles cover the completed trips only.
        result.number(prefix + "per_s", static_cast<double>(trips.count) / trips.seconds);
        result.metric(prefix + "p50_us", trips.latency.percentile_us(0.50));
        result.metric(prefix + "p99_us", trips.latency.percentile_us(0.99));
        if (trips.count == 0 || trips.stalled)
            result.invalid("round trips at QoS " + std::to_string(qos) + " stalled beside the idle connections");
    }
    note_failures(result, probes, "round-trip");
    disconnect_all(loop, probes);
    disconnect_all(loop, clients);
    // The broker notices the closed sockets on its next passes: wait a little, then read its memory again.
    int64_t closed = now_ns() + 2 * NS_PER_S;
    while (now_ns() < closed && now_ns() < g_deadline_ns)
        loop.run_once(10);
    result.number("rss_after_close_kb", static_cast<double>(read_rss_kb(options.pid)));
}

// ---------------------------------------------------------------------------------------------------------------
// Scenario 5: retained messages. Many retained topics, then one '#' subscription that collects them all.

void scenario_retained(const Options& options, Result& result)
{
    // The order is fixed: store all topics, subscribe and collect, then remove them again. An
    // early return skips the removal.
    const int count = options.retained > 0 ? options.retained : (options.smoke ? 300 : 10000);
    // Unlike the other scenarios this one has no nonce in its topics, so values left behind by
    // another run would be seen here. The marker in the payload makes them recognisable, and they
    // are counted as stale.
    const std::string prefix = "bench/retained/";
    const std::string marker = nonce_text();
    constexpr size_t WINDOW = 50;
    auto topic_of = [&](int i) {
        char text[64];
        // Spreads the topics over groups of a hundred: number 1234 becomes bench/retained/012/034.
        // The handler below computes the number back from the two parts, so both must follow the
        // same format.
        snprintf(text, sizeof text, "%s%03d/%03d", prefix.c_str(), i / 100, i % 100);
        return std::string(text);
    };
    Loop loop;
    std::vector<std::unique_ptr<Client>> publishers;
    publishers.push_back(new_client(loop, options, 'p', 0));
    if (!connect_clients(loop, publishers, 10)) {
        note_failures(result, publishers, "publisher");
        result.invalid("publisher did not connect");
        return;
    }
    Client& publisher = *publishers[0];
    // QoS 1 with a window: every retained message is known to be stored before the subscription is made.
    auto publish_all = [&](bool remove) {
        int next = 0;
        // The publishing happens in the condition itself: each pass tops the window up to 50 open
        // flows, and the PUBACKs handled by the loop make room for more. The wait ends when the
        // last one has been acknowledged.
        return await(loop, [&] {
            while (publisher.ready() && next < count && publisher.inflight() < WINDOW) {
                // A retained publication with an empty payload tells the broker to delete the
                // value kept for that topic.
                std::string payload = remove ? std::string() : marker + ":" + std::to_string(next);
                publisher.publish(topic_of(next), payload, 1, true);
                ++next;
            }
            return publisher.closed() || (next == count && publisher.inflight() == 0);
        }, now_ns() + 60 * NS_PER_S) && !publisher.closed();
    };
    int64_t publish_start = now_ns();
    if (!publish_all(false)) {
        note_failures(result, publishers, "publisher");
        result.invalid("the retained messages were not all acknowledged");
        return;
    }
    double publish_s = elapsed_s(publish_start, now_ns());

    std::vector<bool> arrived(static_cast<size_t>(count), false);
    int distinct = 0;
    int stale = 0;
    int unflagged = 0;
    int64_t first_arrival = 0;
    int64_t last_arrival = 0;
    std::vector<std::unique_ptr<Client>> subscribers;
    subscribers.push_back(new_client(loop, options, 's', 0));
    Client& subscriber = *subscribers[0];
    subscriber.on_publish = [&](Client&, std::string_view topic, std::string_view payload, int, bool retain) {
        // After the prefix exactly seven characters are expected, three digits, a slash and three
        // digits; anything else under the prefix is ignored.
        if (topic.substr(0, prefix.size()) != prefix || topic.size() != prefix.size() + 7)
            return;
        // The reverse of topic_of(): 012 and 034 give 12 * 100 + 34 = 1234.
        int index = atoi(std::string(topic.substr(prefix.size(), 3)).c_str()) * 100
                    + atoi(std::string(topic.substr(prefix.size() + 4, 3)).c_str());
        if (index < 0 || index >= count)
            return;
        // Counted as arrived all the same, so a wrong value shows up as stale and not also as
        // lost.
        if (payload != marker + ":" + std::to_string(index))
            ++stale;
        if (!retain)
            ++unflagged;
        if (!arrived[static_cast<size_t>(index)]) {
            arrived[static_cast<size_t>(index)] = true;
            ++distinct;
            last_arrival = now_ns();
            if (distinct == 1)
                first_arrival = last_arrival;
        }
    };
    int64_t subscribe_start = 0;
    subscriber.on_connack = [&](Client& c) {
        // Set when the SUBSCRIBE is queued, not when the connection is opened, so the arrival
        // times leave out the handshake.
        subscribe_start = now_ns();
        c.subscribe(prefix + "#", 0);
    };
    await(loop, [&] { return subscriber.closed() || (subscriber.ready() && subscriber.subacks_pending == 0); },
          now_ns() + 10 * NS_PER_S);
    // All arrived, or nothing new for the idle bound.
    int64_t idle_from = now_ns();
    // Some messages may have arrived during the wait for the SUBACK, so the idle clock starts from
    // the present count.
    int seen = distinct;
    await(loop, [&] {
        // New arrivals restart the idle clock. The wait thus ends early once everything is there,
        // and otherwise after drain_idle seconds without progress.
        if (distinct != seen) {
            seen = distinct;
            idle_from = now_ns();
        }
        return distinct == count || subscriber.closed() || now_ns() - idle_from > seconds_ns(options.drain_idle);
    }, now_ns() + 60 * NS_PER_S);

    result.number("retained_topics", count);
    result.number("publish_s", publish_s);
    result.metric("publish_per_s", count / publish_s);
    result.number("arrived", distinct);
    result.metric("lost", count - distinct);
    result.number("stale", stale);
    result.number("without_retain_flag", unflagged);
    // The subscriber's wait for the first retained message, from the SUBSCRIBE sent.
    if (distinct > 0)
        result.metric("first_arrival_ms", static_cast<double>(first_arrival - subscribe_start) / NS_PER_MS);
    else
        result.number("first_arrival_ms", NAN);
    if (distinct == count)
        result.metric("all_arrived_ms", static_cast<double>(last_arrival - subscribe_start) / NS_PER_MS);
    else
        result.number("all_arrived_ms", NAN);
    if (distinct > 0)
        result.number("arrival_per_s", distinct / elapsed_s(subscribe_start, last_arrival));
    // One subscriber receiving every retained message at once: more than its queue can hold may be dropped by
    // design, as with live messages.
    bool limit_possible = count > options.max_inflight + options.max_queued;
    // All retained messages meet one subscriber at once, so the count itself takes the role of the
    // outstanding messages: the default 10000 are more than 10 + 1000, the 300 of a smoke run are
    // not.
    result.flag("queue_limit_possible", limit_possible);
    if (distinct == 0)
        result.invalid("nothing received");
    else if (distinct < count && !limit_possible)
        result.invalid(std::to_string(count - distinct) + " retained messages missing");
    if (stale > 0)
        result.invalid(std::to_string(stale) + " retained messages with an old or wrong value");
    if (unflagged > 0)
        result.invalid(std::to_string(unflagged) + " retained messages delivered without the retain flag");
    note_failures(result, subscribers, "subscriber");
    disconnect_all(loop, subscribers);
    // Empty retained publications remove the topics again, so that the next round and the soak start clean.
    if (!publish_all(true))
        result.invalid("removing the retained messages failed");
    // Comes after the removal, so a connection lost during it is reported too.
    note_failures(result, publishers, "publisher");
    disconnect_all(loop, publishers);
}

// ---------------------------------------------------------------------------------------------------------------
// Scenario 6: soak. A steady mixed load for a bounded time, watching the broker's memory.

constexpr const char* HEAP_TOPIC = "$SYS/broker/heap/current size";

void scenario_soak(const Options& options, Result& result)
{
    constexpr int PUBLISHERS = 4;
    constexpr int SUBSCRIBERS = 4;
    // Indexed by publisher number, as is the tracker: publisher 2 is the one at QoS 2, which the
    // duplicate check at the end depends on.
    constexpr int PUBLISHER_QOS[PUBLISHERS] = {0, 1, 2, 1};
    constexpr int SUBSCRIBER_QOS[SUBSCRIBERS] = {0, 1, 2, 2};
    constexpr int RETAIN_EVERY = 20; // every twentieth publication is retained, on ten topics per publisher
    constexpr int64_t CHURN_PATIENCE_NS = 10 * NS_PER_S;
    const double seconds = options.soak_seconds > 0 ? options.soak_seconds : (options.smoke ? 3 : 120);
    const double rate = options.rate > 0 ? options.rate : (options.smoke ? 200 : 2000);
    const double churn_interval = options.smoke ? 0.5 : 1.0;
    // Only this broker is expected to publish the heap topic. For others the waits below are
    // skipped and the heap figures are left out.
    const bool heap_expected = options.broker == "quillmark";
    const std::string base = "bench/" + nonce_text() + "/soak";

    Loop loop;
    // The broker's own statistics: the tracked heap's current size, retained, refreshed every few seconds.
    long heap_latest = -1;
    // The arrival time of the latest figure. Since the broker publishes on its own schedule,
    // comparing this with a moment in the run tells whether the figure describes the state after
    // it.
    int64_t heap_at = 0;
    uint64_t heap_updates = 0;
    std::vector<std::unique_ptr<Client>> monitors;
    monitors.push_back(new_client(loop, options, 'm', 0));
    monitors[0]->on_publish = [&](Client&, std::string_view topic, std::string_view payload, int, bool) {
        // The client subscribes to this topic alone; the test keeps the parsing below tied to it.
        if (topic != HEAP_TOPIC)
            return;
        heap_latest = atol(std::string(payload).c_str());
        heap_at = now_ns();
        ++heap_updates;
    };
    monitors[0]->on_connack = [](Client& c) { c.subscribe(HEAP_TOPIC, 0); };

    // The subscribers read on their own thread, while publishers, monitor and churn clients share
    // the main loop.
    Worker worker;
    std::vector<std::unique_ptr<Receiver>> receivers;
    std::vector<std::unique_ptr<Client>> subscribers;
    for (int i = 0; i < SUBSCRIBERS; ++i) {
        receivers.push_back(std::make_unique<Receiver>());
        subscribers.push_back(new_client(worker.loop, options, 's', i));
        receivers.back()->attach(*subscribers.back());
        int qos = SUBSCRIBER_QOS[i];
        subscribers.back()->on_connack = [&base, qos](Client& c) { c.subscribe(base + "/#", qos); };
    }
    bool ready = connect_clients(worker.loop, subscribers, 10);
    std::vector<std::unique_ptr<Client>> publishers;
    for (int i = 0; i < PUBLISHERS; ++i)
        publishers.push_back(new_client(loop, options, 'p', i));
    ready = connect_clients(loop, publishers, 10) && ready;
    ready = connect_clients(loop, monitors, 10) && ready;
    if (!ready) {
        note_failures(result, subscribers, "subscriber");
        note_failures(result, publishers, "publisher");
        note_failures(result, monitors, "monitor");
        result.invalid("clients did not connect and subscribe");
        return;
    }
    // Up to 7 s for the first figure, so that the starting value exists before the load begins. If
    // none comes the run goes on and the figure is reported as null.
    if (heap_expected)
        await(loop, [&] { return heap_latest >= 0; }, now_ns() + 7 * NS_PER_S);
    long heap_start = heap_latest;
    long rss_start = read_rss_kb(options.pid);
    long rss_max = rss_start;

    std::vector<std::string> topics;
    for (int p = 0; p < PUBLISHERS; ++p)
        for (int k = 0; k < 10; ++k)
            topics.push_back(base + "/" + std::to_string(p) + "/" + std::to_string(k));
    // Per-publisher counts, which are the next sequence numbers as well.
    std::vector<uint64_t> sent(PUBLISHERS, 0);
    uint64_t total_sent = 0;
    int64_t max_outstanding = 0;
    std::vector<std::unique_ptr<Client>> churn;
    int churn_failures = 0;
    std::string churn_first_failure;
    size_t churn_open = 0; // churn clients before this index are finished
    worker.start();
    const int64_t start = now_ns();
    const int64_t end = start + seconds_ns(seconds);
    int64_t next_churn = start;
    int64_t next_sample = start + NS_PER_S;
    // The heap under load: once the load has run a fifth of its time (queues, retained topics and buffers have
    // reached their working sizes), and at its end. Growth between the two is what a leak would show.
    const int64_t warm_at = start + seconds_ns(seconds / 5);
    long heap_warm = -1;
    while (true) {
        int64_t now = now_ns();
        if (now >= end || now >= g_deadline_ns)
            break;
        // At the default 2000 per second each of the 4 publishers owes 500 per second, plus the
        // one due at the start.
        uint64_t due = static_cast<uint64_t>(elapsed_s(start, now) * rate / PUBLISHERS) + 1;
        for (int p = 0; p < PUBLISHERS; ++p) {
            Client& publisher = *publishers[p];
            // The window applies to the QoS 1 and 2 publishers; the one at QoS 0 never has flows
            // in flight and follows the rate alone.
            while (publisher.ready() && sent[p] < due
                   && publisher.inflight() < static_cast<size_t>(options.max_inflight)) {
                uint64_t seq = sent[p];
                // Each publisher has ten consecutive entries in the list: publisher 2 with
                // sequence number 37 uses index 20 + 7 = 27.
                publisher.publish(topics[static_cast<size_t>(p * 10) + seq % 10],
                                  make_payload(static_cast<uint32_t>(p), seq, now_ns()), PUBLISHER_QOS[p],
                                  seq % RETAIN_EVERY == 0);
                ++sent[p];
                ++total_sent;
            }
        }
        // Churn: a client comes every interval, subscribes (and so receives the retained messages), and leaves
        // half a second later, every other one without DISCONNECT.
        if (now >= next_churn) {
            // Advanced from the planned time and not from now, so a late pass does not shift the
            // later arrivals.
            next_churn += seconds_ns(churn_interval);
            int index = static_cast<int>(churn.size());
            churn.push_back(new_client(loop, options, 'c', index));
            churn.back()->on_connack = [&base](Client& c) { c.subscribe(base + "/#", 1); };
        }
        for (size_t i = churn_open; i < churn.size(); ++i) {
            Client& client = *churn[i];
            // Closed by us means finished; what remains is either failed, still connecting, or in
            // its half second.
            if (client.closed() && !client.failed())
                continue;
            bool subscribed = client.ready() && client.subacks_pending == 0;
            if (client.failed() || (!subscribed && now - client.opened_ns > CHURN_PATIENCE_NS)) {
                // The reason is read before fail() below changes the state: a client that is still
                // open at this point ran out of patience rather than losing its connection.
                if (churn_failures++ == 0)
                    churn_first_failure = client.closed() ? client.error : "no CONNACK/SUBACK within 10 s";
                // Also set for a client that has already failed. It makes failed() false from now
                // on, so that the next pass does not count the same client again.
                client.closed_by_us = true;
                client.fail("gave up");
            } else if (!subscribed || now - client.opened_ns < 500 * NS_PER_MS)
                continue;
            else if (i % 2 == 0)
                client.disconnect();
            else {
                // Closing the socket without a DISCONNECT looks to the broker like a client that
                // vanished, a different path from the polite end of the even-numbered ones.
                client.closed_by_us = true;
                client.fail("dropped");
            }
        }
        // The finished clients stay in the vector, because the loop still holds pointers to them;
        // just the scan starts later.
        while (churn_open < churn.size() && churn[churn_open]->closed())
            ++churn_open;
        uint64_t least = UINT64_MAX;
        for (const auto& receiver : receivers)
            least = std::min(least, receiver->received.load(std::memory_order_relaxed));
        // One publication goes to all four subscribers, so the distance is taken per subscriber,
        // from the one furthest behind.
        max_outstanding = std::max(max_outstanding, static_cast<int64_t>(total_sent) - static_cast<int64_t>(least));
        if (now >= next_sample) {
            next_sample += NS_PER_S;
            rss_max = std::max(rss_max, read_rss_kb(options.pid));
        }
        // A figure that arrived before the warm-up ended would describe an earlier state, so the
        // first one after it is taken, and only once.
        if (heap_warm < 0 && now >= warm_at && heap_at >= warm_at)
            heap_warm = heap_latest; // the first figure published after the warm-up
        loop.run_once(1);
    }
    // Kept before the drain, as heap_latest goes on changing with each update.
    const long heap_load_end = heap_latest;
    const double load_s = elapsed_s(start, now_ns());
    auto deliveries = [&] {
        uint64_t total = 0;
        for (const auto& receiver : receivers)
            total += receiver->received.load(std::memory_order_relaxed);
        return total;
    };
    drain(loop, publishers, deliveries, total_sent * SUBSCRIBERS, options, result);
    for (auto& client : churn)
        if (!client->closed())
            client->disconnect();
    // Remove the retained topics (the subscribers still read, and ignore these empty messages), then wait for
    // the heap figure published after that.
    size_t removed = 0;
    // Uses the QoS 1 publisher, so an acknowledgement confirms that the broker has taken each
    // removal. The window is the same as under load.
    await(loop, [&] {
        while (publishers[1]->ready() && removed < topics.size()
               && publishers[1]->inflight() < static_cast<size_t>(options.max_inflight))
            publishers[1]->publish(topics[removed++], "", 1, true);
        return publishers[1]->closed() || (removed == topics.size() && publishers[1]->inflight() == 0);
    }, now_ns() + 10 * NS_PER_S);
    // The subscribers are read until here so that the empty messages do not pile up in their
    // queues.
    worker.join();
    int64_t cleaned = now_ns();
    if (heap_expected)
        await(loop, [&] { return heap_at > cleaned; }, cleaned + 7 * NS_PER_S);
    long rss_end = read_rss_kb(options.pid);

    Latency latency;
    uint64_t distinct = 0;
    uint64_t duplicates = 0;
    uint64_t reordered = 0;
    uint64_t duplicates_qos2 = 0;
    for (int i = 0; i < SUBSCRIBERS; ++i) {
        latency.merge(receivers[i]->latency);
        distinct += receivers[i]->tracker.distinct;
        duplicates += receivers[i]->tracker.duplicates;
        reordered += receivers[i]->tracker.reordered;
        // Exactly once holds for the QoS 2 publisher toward the QoS 2 subscribers.
        const SeqTracker& tracker = receivers[i]->tracker;
        // Entry 2 is the QoS 2 publisher. The vector is only as long as the highest publisher
        // number seen, so the size is tested first.
        if (SUBSCRIBER_QOS[i] == 2 && tracker.duplicates_by.size() > 2)
            duplicates_qos2 += tracker.duplicates_by[2];
    }
    if (duplicates_qos2 > 0)
        result.invalid(std::to_string(duplicates_qos2) + " duplicates at QoS 2");
    result.number("duration_s", load_s);
    result.number("rate_offered_target", rate);
    result.number("offered_per_s", static_cast<double>(total_sent) / load_s);
    result.number("churn_clients", static_cast<double>(churn.size()));
    result.number("churn_failures", churn_failures);
    if (churn_failures > 0)
        result.invalid(std::to_string(churn_failures) + " churn clients failed (first: " + churn_first_failure + ")");
    // QoS 0 is passed because the load mixes all levels: duplicates from the QoS 1 flows are
    // legitimate, and the QoS 2 ones have been judged above.
    report_delivery(result, latency, total_sent * SUBSCRIBERS, distinct, deliveries(), duplicates, reordered,
                    max_outstanding, options, 0);
    result.metric("rss_start_kb", static_cast<double>(rss_start));
    result.metric("rss_end_kb", static_cast<double>(std::max(rss_end, -1L)));
    result.number("rss_max_kb", static_cast<double>(std::max(rss_max, rss_end)));
    if (heap_expected) {
        result.metric("heap_start_bytes", heap_start >= 0 ? static_cast<double>(heap_start) : NAN);
        result.metric("heap_warm_bytes", heap_warm >= 0 ? static_cast<double>(heap_warm) : NAN);
        result.metric("heap_load_end_bytes", heap_load_end >= 0 ? static_cast<double>(heap_load_end) : NAN);
        result.metric("heap_end_bytes", heap_latest >= 0 ? static_cast<double>(heap_latest) : NAN);
        result.number("heap_updates", static_cast<double>(heap_updates));
        // A missing heap figure makes no claim about the broker's delivery false, so the run stays
        // valid with a warning.
        if (heap_latest < 0)
            result.warn(std::string("no \"") + HEAP_TOPIC + "\" publication received");
    }
    note_failures(result, subscribers, "subscriber");
    note_failures(result, publishers, "publisher");
    note_failures(result, monitors, "monitor");
    disconnect_all(worker.loop, subscribers);
    disconnect_all(loop, publishers);
    disconnect_all(loop, monitors);
}

// ---------------------------------------------------------------------------------------------------------------
// Scenario 7: password storm. Many clients connect at once, as after a network blip, three times over: without
// credentials, then with user names and passwords (each checked in full by the broker), then with them again
// (the broker remembers verified passwords). An unrelated client's round trips are timed all along. The broker
// must hold the users bench0, bench1, ... with the password given (run.sh writes that file) and let anonymous
// clients in.

constexpr const char* STORM_USER_PREFIX = "bench";

// Round trips at QoS 0 on a thread of its own, one message at a time with a pause of BYSTANDER_PAUSE between
// them (a client among many, not a flood of its own), until stopped. A broker that does not answer shows as one
// long trip: the maximum is reported beside the percentiles.
constexpr int64_t BYSTANDER_PAUSE_NS = 2 * NS_PER_MS;

// The loop and the client belong to the caller's thread until start() has launched the thread,
// then to that thread, and to the caller again after join().
struct Bystander {
    Loop loop;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::vector<std::pair<int64_t, int64_t>> trips; // sent, round trip; read after join()
    std::unique_ptr<Client> client;
    bool stalled = false;

    bool start(const Options& options, const std::string& topic)
    {
        // Connecting and subscribing take place on the caller's thread. If they fail no thread is
        // started, and join() then has nothing to do.
        client = open_round_trip_client(loop, options, topic, 0, 0);
        if (!client->ready() || client->subacks_pending > 0)
            return false;
        // The topic is copied into the thread, as the caller's string may be a temporary that is
        // gone before the thread uses it.
        thread = std::thread([this, topic] { run(topic); });
        return true;
    }
    void run(const std::string& topic)
    {
        uint64_t seq = 0;
        bool returned = false;
        client->on_publish = [&](Client&, std::string_view, std::string_view payload, int, bool) {
            Stamp stamp;
            if (read_stamp(payload, stamp) && stamp.seq == seq)
                returned = true;
        };
        while (!stop.load(std::memory_order_relaxed) && client->ready()) {
            int64_t sent = now_ns();
            returned = false;
            client->publish(topic, make_payload(0, seq, sent), 0, false);
            // A broker that is busy with the storm may take seconds; such a trip should be
            // recorded as slow and not be cut off, hence 30 s before it counts as stalled.
            if (!await(loop, [&] { return returned || client->closed(); }, sent + 30 * NS_PER_S) || client->closed()) {
                stalled = true;
                break;
            }
            trips.emplace_back(sent, now_ns() - sent);
            ++seq;
            int64_t resume = now_ns() + BYSTANDER_PAUSE_NS;
            // The pause keeps the loop running, so pings are sent and incoming packets are read.
            while (now_ns() < resume)
                loop.run_once(1);
        }
        client->on_publish = nullptr;
    }
    void join()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
    // The trips that were under way at some moment of [from, to].
    Latency during(int64_t from, int64_t to) const
    {
        // Overlap is what counts, not the start: for a storm from 100 to 200 ms, a trip sent at 90
        // ms that took 30 ms is included, while one sent at 50 ms with the same length is not. A
        // block that began just before the storm is thus not overlooked.
        Latency latency;
        for (const auto& [sent, trip] : trips)
            if (sent <= to && sent + trip >= from)
                latency.add(trip);
        return latency;
    }
    ~Bystander() { join(); }
};

struct Storm {
    int64_t start_ns = 0;
    int64_t end_ns = 0; // the last CONNACK
    int connected = 0;
    int failures = 0;
    std::string first_failure;
};

// Opens every client at once, waits for all CONNACKs (bounded), and disconnects them all.
Storm run_storm(const Options& options, int count, bool credentials, double bound_s)
{
    Storm storm;
    Loop loop;
    std::vector<std::unique_ptr<Client>> clients;
    clients.reserve(static_cast<size_t>(count));
    // Taken before the first socket is opened, so the time covers opening the sockets as well as
    // the broker's answers.
    storm.start_ns = now_ns();
    for (int i = 0; i < count; ++i) {
        auto client = std::make_unique<Client>();
        client->index = i;
        if (credentials) {
            // User names carry the client's index and must exist at the broker up to count - 1.
            // They are set before open(), which encodes them into the CONNECT.
            client->username = STORM_USER_PREFIX + std::to_string(i);
            client->password = options.password;
        }
        client->open(loop, options.port, client_id('w', i), options.protocol, 600, true);
        clients.push_back(std::move(client));
    }
    // The result is not needed, as the loop below looks at each client and counts the failures
    // itself.
    connect_clients(loop, clients, bound_s);
    storm.end_ns = storm.start_ns;
    for (const auto& client : clients) {
        if (client->ready()) {
            ++storm.connected;
            // The latest CONNACK ends the storm. With none at all the end equals the start, and
            // the caller reports a rate of 0.
            storm.end_ns = std::max(storm.end_ns, client->connack_ns);
        } else if (storm.failures++ == 0)
            storm.first_failure = client->closed() ? client->error : std::string("no CONNACK in time");
    }
    disconnect_all(loop, clients);
    return storm;
}

void scenario_password_storm(const Options& options, Result& result)
{
    const int count = options.connections > 0 ? options.connections : (options.smoke ? 50 : 1000);
    const double bound_s = options.smoke ? 20 : 90;
    constexpr double TARGET_RATE_FACTOR = 2;   // the remembered-password storm within 2x of the one without
    constexpr double TARGET_BYSTANDER_MS = 50; // the bystander's p99 during the password storms
    if (options.password.empty()) {
        result.invalid("no --password given: the broker's users need it");
        return;
    }
    Bystander bystander;
    // Started before the first storm, and it runs through all three; during() later picks the
    // trips that belong to each.
    if (!bystander.start(options, "bench/" + nonce_text() + "/bystander")) {
        result.invalid("the bystander did not connect and subscribe");
        return;
    }
    struct Phase {
        const char* name;
        bool credentials;
    };
    // The order carries the meaning: the second storm makes the broker check each password for the
    // first time, the third repeats the same users and passwords.
    const Phase phases[] = {{"plain", false}, {"first", true}, {"again", true}};
    Storm storms[3];
    for (int p = 0; p < 3; ++p) {
        // A quiet second before each storm: the broker closes the previous storm's sessions first.
        int64_t quiet = now_ns() + NS_PER_S;
        // A plain sleep is enough, since run_storm() has its own loop that is gone by now and the
        // bystander runs on its own thread.
        while (now_ns() < quiet && now_ns() < g_deadline_ns)
            usleep(10 * 1000);
        storms[p] = run_storm(options, count, phases[p].credentials, bound_s);
    }
    // The list of trips is read below, and the client is disconnected from this thread, so the
    // bystander's thread has to be finished first.
    bystander.join();
    bystander.client->disconnect();

    result.number("clients", count);
    double rates[3] = {};
    double p99_ms[3] = {};
    for (int p = 0; p < 3; ++p) {
        const Storm& storm = storms[p];
        std::string prefix = std::string(phases[p].name) + "_";
        double seconds = elapsed_s(storm.start_ns, storm.end_ns);
        rates[p] = storm.connected > 0 && seconds > 0 ? storm.connected / seconds : 0;
        Latency trips = bystander.during(storm.start_ns, storm.end_ns);
        // Turned into milliseconds for the target. Without any trip in the phase it is NaN.
        p99_ms[p] = trips.percentile_us(0.99) / 1000.0;
        result.number(prefix + "seconds", seconds);
        result.metric(prefix + "connect_per_s", rates[p]);
        result.number(prefix + "bystander_trips", static_cast<double>(trips.count()));
        result.metric(prefix + "bystander_p50_us", trips.percentile_us(0.50));
        result.metric(prefix + "bystander_p99_us", trips.percentile_us(0.99));
        result.number(prefix + "bystander_max_us", trips.percentile_us(1.0));
        if (storm.failures > 0)
            result.invalid(std::to_string(storm.failures) + " connection(s) of the " + phases[p].name +
                           " storm failed (first: " + storm.first_failure + ")");
    }
    result.number("bystander_trips", static_cast<double>(bystander.trips.size()));
    if (bystander.stalled)
        result.invalid("the bystander's round trips stalled or its connection was lost");
    // Met if the third storm reaches at least half the rate of the first: with 5000 per second
    // plain, 2600 pass because 5200 >= 5000, while 2400 do not.
    const bool rate_met = rates[2] * TARGET_RATE_FACTOR >= rates[0];
    // A NaN compares as false, so a storm without a measured trip does not meet the target. The
    // first storm is not judged, as it involves no passwords.
    const bool bystander_met = p99_ms[1] < TARGET_BYSTANDER_MS && p99_ms[2] < TARGET_BYSTANDER_MS;
    result.number("again_vs_plain_rate", rates[0] > 0 ? rates[2] / rates[0] : NAN);
    result.flag("target_again_within_2x", rate_met);
    result.flag("target_bystander_p99_under_50ms", bystander_met);
    // Missing a target gives a warning, never an invalid run, and in a smoke run just the flags
    // are written.
    if (!options.smoke && !rate_met)
        result.warn("the remembered-password storm connected more than 2x slower than the one without passwords");
    if (!options.smoke && !bystander_met)
        result.warn("the bystander's p99 during a password storm was 50 ms or more");
}

// ---------------------------------------------------------------------------------------------------------------
// Scenario 8: bridge. One publisher on broker A (the broker under test, --port), one subscriber on broker B
// (--remote-port), A bridging bench/# out to B with its own bridge. Measures what crosses both brokers and the
// bridge between them; A's bridge must already be configured (bench/run.sh writes both A's sections).

void scenario_bridge(const Options& options, Result& result)
{
    const bool flat = options.mode == "flat";
    const double duration = options.duration > 0 ? options.duration : (options.smoke ? 0.5 : 5);
    const double rate = options.rate > 0 ? options.rate : (options.smoke ? 1000 : 5000);
    // Flat out is paced by the subscriber: at most this many messages sent and not yet received, under either
    // broker's queue limit, so a loss is a fault and the figure is what the chain sustains, not a flood's drops.
    const uint64_t flat_window = 200;
    const double bridge_wait_s = options.smoke ? 20 : 40; // A's bridge may still be connecting or subscribing
    const std::string base = "bench/" + nonce_text() + "/bridge";
    const std::string topic = base + "/m";
    const std::string warm_topic = base + "/warm";
    if (options.remote_port <= 0 || options.remote_port > 65535) {
        result.invalid("the bridge scenario needs --remote-port, the port of broker B");
        return;
    }
    result.number("remote_port", options.remote_port);
    // A copy of the options that differs in the port alone, so new_client() connects the
    // subscriber to broker B with the same protocol settings.
    Options remote = options;
    remote.port = options.remote_port;

    Worker worker;
    Receiver receiver;
    std::atomic<int64_t> window_end{INT64_MAX};
    std::atomic<uint64_t> warm_seen{0};
    receiver.window_end = &window_end;
    std::vector<std::unique_ptr<Client>> subscribers;
    subscribers.push_back(new_client(worker.loop, remote, 's', 0));
    receiver.attach(*subscribers[0]);
    // The handler installed by attach() is kept and wrapped, so that warm-up messages are counted
    // apart and do not enter the receiver's figures or its count of foreign messages.
    auto measured = subscribers[0]->on_publish;
    subscribers[0]->on_publish = [&, measured](Client& client, std::string_view name, std::string_view payload, int qos,
                                               bool retain) {
        if (name == warm_topic)
            warm_seen.fetch_add(1, std::memory_order_relaxed);
        else
            measured(client, name, payload, qos, retain);
    };
    // The wildcard covers both the warm-up topic and the measured one, so a warm-up message that
    // arrives proves the path for both.
    subscribers[0]->on_connack = [&](Client& client) { client.subscribe(base + "/#", options.qos); };
    bool ready = connect_clients(worker.loop, subscribers, 10);

    Loop loop;
    std::vector<std::unique_ptr<Client>> publishers;
    publishers.push_back(new_client(loop, options, 'p', 0));
    ready = connect_clients(loop, publishers, 10) && ready;
    if (!ready) {
        note_failures(result, subscribers, "subscriber");
        note_failures(result, publishers, "publisher");
        result.invalid("clients did not connect and subscribe");
        return;
    }
    Client& publisher = *publishers[0];

    // Warm-up: a QoS 1 message on A every 200 ms until one has crossed the bridge to the subscriber on B.
    worker.start();
    const int64_t warm_start = now_ns();
    int64_t next_warm = 0;
    bool crossed = await(loop, [&] {
        int64_t now = now_ns();
        if (warm_seen.load(std::memory_order_relaxed) > 0)
            return true;
        // Several are sent because a message published before the bridge is up may never cross.
        // The first goes out at once, as next_warm starts at 0.
        if (now >= next_warm && publisher.ready()) {
            publisher.publish(warm_topic, "warm", 1, false);
            next_warm = now + 200 * NS_PER_MS;
        }
        return false;
    }, warm_start + seconds_ns(bridge_wait_s));
    result.number("bridge_ready_s", elapsed_s(warm_start, now_ns()));
    if (!crossed) {
        // The worker has to stop before its clients are disconnected from this thread.
        worker.join();
        result.invalid("nothing crossed the bridge within " + std::to_string(static_cast<int>(bridge_wait_s)) + " s");
        note_failures(result, subscribers, "subscriber");
        note_failures(result, publishers, "publisher");
        disconnect_all(worker.loop, subscribers);
        disconnect_all(loop, publishers);
        return;
    }
    // The warm-up messages still on their way are acknowledged before the measured ones start.
    await(loop, [&] { return publisher.inflight() == 0; }, now_ns() + seconds_ns(5));

    uint64_t sent = 0;
    int64_t max_outstanding = 0;
    const int64_t start = now_ns();
    const int64_t end = start + seconds_ns(duration);
    window_end = end;
    while (true) {
        int64_t now = now_ns();
        if (now >= end || now >= g_deadline_ns)
            break;
        uint64_t arrived = receiver.received.load(std::memory_order_relaxed);
        // In flat mode up to 200 messages may be between publisher and subscriber: with 1000
        // arrived, sending goes on to 1200.
        uint64_t due = flat ? arrived + flat_window : static_cast<uint64_t>(elapsed_s(start, now) * rate) + 1;
        while (publisher.ready() && sent < due && publisher.pending_out() < 64 * 1024
               && (options.qos == 0 || publisher.inflight() < static_cast<size_t>(options.max_inflight))) {
            publisher.publish(topic, make_payload(0, sent, now_ns()), options.qos, false);
            ++sent;
        }
        max_outstanding = std::max(max_outstanding, static_cast<int64_t>(sent) - static_cast<int64_t>(arrived));
        // In flat mode the pass does not wait, because the next message becomes due through an
        // arrival counted on the other thread, which would not wake this loop.
        loop.run_once(flat ? 0 : 1);
    }
    const double publish_s = elapsed_s(start, now_ns());
    drain(loop, publishers, [&] { return receiver.received.load(); }, sent, options, result);
    worker.join();

    result.number("publishers", 1);
    result.number("duration_s", publish_s);
    if (!flat)
        result.number("rate_offered_target", rate);
    else
        result.number("flat_window", static_cast<double>(flat_window));
    result.number("offered_per_s", static_cast<double>(sent) / publish_s);
    result.metric("delivered_per_s", static_cast<double>(receiver.in_window) / publish_s);
    // More than one can arrive, as messages keep being sent until the first has crossed.
    result.number("warm_up_messages_received", static_cast<double>(warm_seen.load()));
    result.number("foreign_messages", static_cast<double>(receiver.foreign));
    // Two brokers hold queues on the way (A's toward its bridge client, B's toward the subscriber): a loss is by
    // design only when more was outstanding than both could hold.
    Options chain = options;
    // Two queues and the second inflight window; report_delivery() adds one window itself. With
    // the defaults this is 2 * 1000 + 10 = 2010, and the limit becomes 2020 outstanding messages.
    chain.max_queued = 2 * options.max_queued + options.max_inflight;
    report_delivery(result, receiver.latency, sent, receiver.tracker.distinct, receiver.received.load(),
                    receiver.tracker.duplicates, receiver.tracker.reordered, max_outstanding, chain, options.qos);
    note_failures(result, subscribers, "subscriber");
    note_failures(result, publishers, "publisher");
    disconnect_all(worker.loop, subscribers);
    disconnect_all(loop, publishers);
}

// ---------------------------------------------------------------------------------------------------------------
// Scenario 9: system calls. strace, attached to the broker with every client already connected and subscribed,
// counts the broker's calls over a fixed number of round trips, then again over a fixed fan-out.

// strace attached to the process of --pid (all its threads) from start() to stop(), counting calls by name.
struct StraceCount {
    // The pid of strace while it runs, else -1. It is reset as soon as the process has been
    // reaped, since the number could then belong to another process that must not be signalled.
    pid_t child = -1;
    std::string output;

    // Covers the paths that leave without a stop(): strace is killed and reaped, and the output
    // file is removed.
    ~StraceCount()
    {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        if (!output.empty())
            unlink(output.c_str());
    }

    // True once strace is the broker's tracer.
    bool start(const std::string& strace, int target, std::string& error)
    {
        // A writable array, since mkstemp() replaces the X's with the name it chose. The file is
        // closed again at once: strace gets the name and opens it itself.
        char path[] = "/tmp/quillmark-bench-strace.XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) {
            error = std::string("cannot create strace's output file: ") + strerror(errno);
            return false;
        }
        close(fd);
        output = path;
        std::string target_text = std::to_string(target);
        // Everything the child needs is ready before fork: between fork and exec it only redirects and execs.
        const char* args[] = {strace.c_str(), "-c", "-f", "-o", output.c_str(), "-p", target_text.c_str(), nullptr};
        // Opened close-on-exec, while the copies made by dup2() in the child stay open, so strace
        // keeps just the three standard descriptors from it. If the open failed it simply inherits
        // ours.
        int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        child = fork();
        if (child == 0) {
            // Should this generator die mid-run (its time-out), strace detaches rather than slow the broker on.
            prctl(PR_SET_PDEATHSIG, SIGINT);
            if (null_fd >= 0) {
                dup2(null_fd, 0);
                dup2(null_fd, 1);
                dup2(null_fd, 2);
            }
            execv(args[0], const_cast<char* const*>(args));
            // Reached only if the exec failed. _exit() ends the child without running exit
            // handlers or writing out buffered output copied from the parent. The parent sees the
            // status in its wait below.
            _exit(127);
        }
        if (null_fd >= 0)
            close(null_fd);
        if (child < 0) {
            error = std::string("cannot start strace: ") + strerror(errno);
            return false;
        }
        const int64_t limit = now_ns() + 10 * NS_PER_S;
        while (now_ns() < limit) {
            // The start of the process is not enough, as calls made before it attaches would be
            // missed. The kernel names the tracer in the status of the target, and that is what is
            // waited for.
            if (tracer_of(target) == child)
                return true;
            int status = 0;
            // An early exit, for instance because tracing is not permitted, is noticed here
            // without waiting the full 10 s.
            if (waitpid(child, &status, WNOHANG) == child) {
                child = -1;
                error = "strace exited before it attached (status " + std::to_string(status) + ")";
                return false;
            }
            usleep(2000);
        }
        error = "strace did not attach within 10 s";
        return false;
    }

    // Detaches strace (SIGINT) and reads its count: the total and the most frequent calls, "name count, ...".
    bool stop(uint64_t& total, std::string& top, std::string& error)
    {
        if (child <= 0)
            return false;
        // On SIGINT strace detaches from the broker, which runs on, and writes its table.
        kill(child, SIGINT);
        int status = 0;
        bool ended = false;
        for (const int64_t limit = now_ns() + 15 * NS_PER_S; now_ns() < limit;) {
            if (waitpid(child, &status, WNOHANG) == child) {
                ended = true;
                break;
            }
            usleep(5000);
        }
        // SIGKILL cannot be ignored, so the blocking wait ends soon. The table will most likely be
        // missing then, and the parsing below reports that.
        if (!ended) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        child = -1;
        FILE* file = fopen(output.c_str(), "r");
        if (!file) {
            error = "strace wrote no count";
            return false;
        }
        // The table: "% time  seconds  usecs/call  calls  [errors]  syscall", one line per call and a "total".
        std::vector<std::pair<uint64_t, std::string>> calls;
        bool found = false;
        char line[512];
        while (fgets(line, sizeof line, file)) {
            std::vector<std::string> words;
            for (char* word = strtok(line, " \t\n"); word; word = strtok(nullptr, " \t\n"))
                words.emplace_back(word);
            // Skips the heading, which starts with a percent sign, and the rules of dashes. Five
            // words are the least because the errors column is empty for most calls.
            if (words.size() < 5 || !isdigit(static_cast<unsigned char>(words[0][0])))
                continue;
            // The fourth column is the number of calls. The name is taken from the end of the
            // line, as the optional errors column shifts its position.
            uint64_t count = strtoull(words[3].c_str(), nullptr, 10);
            if (words.back() == "total") {
                total = count;
                found = true;
            } else
                calls.emplace_back(count, words.back());
        }
        fclose(file);
        if (!found) {
            error = "strace's count has no total";
            return false;
        }
        // Most frequent first; the text lists at most six of them, while the total covers all.
        std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        top.clear();
        for (size_t i = 0; i < calls.size() && i < 6; ++i)
            top += (i ? ", " : "") + calls[i].second + " " + std::to_string(calls[i].first);
        return true;
    }

    // The pid of the process tracing the target, 0 if there is none, or -1 if the status cannot be
    // read.
    static int tracer_of(int target)
    {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/status", target);
        FILE* file = fopen(path, "r");
        if (!file)
            return -1;
        int tracer = -1;
        char line[256];
        while (fgets(line, sizeof line, file))
            if (strncmp(line, "TracerPid:", 10) == 0)
                tracer = atoi(line + 10);
        fclose(file);
        return tracer;
    }
};

void scenario_syscalls(const Options& options, Result& result)
{
    constexpr int SUBSCRIBERS = 100;
    constexpr int WORKERS = 2;
    constexpr uint64_t FLAT_WINDOW = 20; // messages ahead of the slowest subscriber, as in fan-out flat
    const uint64_t round_trips = options.smoke ? 200 : 5000;
    const uint64_t messages = options.smoke ? 10 : 200;
    // Checked before anything is connected, as without strace or the pid there is nothing to
    // count.
    if (options.strace.empty() || options.pid <= 0) {
        result.invalid("the syscalls scenario needs --strace and the broker's --pid");
        return;
    }
    const std::string base = "bench/" + nonce_text();
    const std::string rtt_topic = base + "/sys-rtt";
    const std::string fan_topic = base + "/sys-fan";

    Loop loop;
    std::vector<std::unique_ptr<Client>> rtt_clients;
    rtt_clients.push_back(open_round_trip_client(loop, options, rtt_topic, options.qos, 0));
    Worker workers[WORKERS];
    std::vector<std::unique_ptr<Receiver>> receivers;
    std::vector<std::unique_ptr<Client>> subscribers[WORKERS];
    // The round-trip client, the subscribers and the publisher are all connected before the first
    // strace starts, so no handshake is among the calls counted.
    bool ready = rtt_clients[0]->ready() && rtt_clients[0]->subacks_pending == 0;
    for (int i = 0; i < SUBSCRIBERS; ++i) {
        receivers.push_back(std::make_unique<Receiver>());
        auto client = new_client(workers[i % WORKERS].loop, options, 's', i);
        receivers.back()->attach(*client);
        client->on_connack = [&](Client& c) { c.subscribe(fan_topic, options.qos); };
        subscribers[i % WORKERS].push_back(std::move(client));
    }
    for (int w = 0; w < WORKERS; ++w)
        ready = connect_clients(workers[w].loop, subscribers[w], 15) && ready;
    std::vector<std::unique_ptr<Client>> publishers;
    publishers.push_back(new_client(loop, options, 'p', 0));
    ready = connect_clients(loop, publishers, 10) && ready;
    if (!ready) {
        note_failures(result, rtt_clients, "round-trip");
        for (auto& group : subscribers)
            note_failures(result, group, "subscriber");
        note_failures(result, publishers, "publisher");
        result.invalid("clients did not connect and subscribe");
        return;
    }

    // The round trips, one at a time.
    std::string error;
    uint64_t rtt_calls = 0;
    std::string rtt_top;
    RoundTrips trips;
    {
        // The block limits strace's life to this measurement: it has detached and its file is gone
        // before the second one attaches, as a process can have one tracer at a time.
        StraceCount strace;
        if (!strace.start(options.strace, options.pid, error)) {
            result.invalid(error);
            return;
        }
        // The count decides when to stop; the 120 s are a bound for a broker slowed down by
        // tracing.
        trips = run_round_trips(loop, *rtt_clients[0], rtt_topic, options.qos, 120, round_trips);
        if (!strace.stop(rtt_calls, rtt_top, error))
            result.invalid(error);
    }
    result.number("round_trips", static_cast<double>(trips.count));
    result.number("round_trips_s", trips.seconds);
    result.number("round_trip_calls", static_cast<double>(rtt_calls));
    result.text("round_trip_top_calls", rtt_top);
    // Calls made by the broker for other reasons during the time are included. The large fixed
    // number of trips keeps their share small.
    if (trips.count > 0)
        result.metric("syscalls_per_round_trip", static_cast<double>(rtt_calls) / static_cast<double>(trips.count));
    if (trips.count < round_trips)
        result.invalid("only " + std::to_string(trips.count) + " of " + std::to_string(round_trips)
                       + " round trips completed");

    // The fan-out: a fixed number of messages to every subscriber, at most FLAT_WINDOW ahead of the slowest.
    auto slowest = [&] { return slowest_receiver(receivers); };
    auto deliveries = [&] { return deliveries_of(receivers); };
    uint64_t fan_calls = 0;
    std::string fan_top;
    uint64_t sent = 0;
    const int64_t fan_start = now_ns();
    {
        StraceCount strace;
        if (!strace.start(options.strace, options.pid, error)) {
            result.invalid(error);
            return;
        }
        // The workers start after strace has attached; before that there is nothing for them to
        // receive.
        for (auto& worker : workers)
            worker.start();
        Client& publisher = *publishers[0];
        while (now_ns() < g_deadline_ns && !publisher.closed()) {
            // The lower of the total and the window: with 200 messages and the slowest subscriber
            // at 190 the target is 200 and not 210.
            uint64_t due = std::min(messages, slowest() + FLAT_WINDOW);
            while (publisher.ready() && sent < due
                   && (options.qos == 0 || publisher.inflight() < static_cast<size_t>(options.max_inflight))) {
                publisher.publish(fan_topic, make_payload(0, sent, now_ns()), options.qos, false);
                ++sent;
            }
            if (sent == messages)
                break;
            loop.run_once(1);
        }
        // The drain is part of the traced time, so the last deliveries and their acknowledgements
        // are counted as well.
        drain(loop, publishers, deliveries, messages * SUBSCRIBERS, options, result);
        for (auto& worker : workers)
            worker.join();
        if (!strace.stop(fan_calls, fan_top, error))
            result.invalid(error);
    }
    // Read after the workers have ended, so the number is final.
    const uint64_t delivered = deliveries();
    result.number("fan_out_subscribers", SUBSCRIBERS);
    result.number("fan_out_messages", static_cast<double>(sent));
    result.number("fan_out_deliveries", static_cast<double>(delivered));
    result.number("fan_out_s", elapsed_s(fan_start, now_ns()));
    result.number("fan_out_calls", static_cast<double>(fan_calls));
    result.text("fan_out_top_calls", fan_top);
    if (delivered > 0)
        result.metric("syscalls_per_delivery", static_cast<double>(fan_calls) / static_cast<double>(delivered));
    if (delivered < messages * SUBSCRIBERS)
        result.invalid(std::to_string(messages * SUBSCRIBERS - delivered) + " of "
                       + std::to_string(messages * SUBSCRIBERS) + " fan-out deliveries missing");
    note_failures(result, rtt_clients, "round-trip");
    for (int w = 0; w < WORKERS; ++w) {
        note_failures(result, subscribers[w], "subscriber");
        disconnect_all(workers[w].loop, subscribers[w]);
    }
    note_failures(result, publishers, "publisher");
    disconnect_all(loop, publishers);
    disconnect_all(loop, rtt_clients);
}

// ---------------------------------------------------------------------------------------------------------------
// The command line

struct Scenario {
    // A row of the table below: the name accepted by --scenario, the function, and the deadline in
    // seconds used when --deadline is not given.
    const char* name;
    void (*run)(const Options&, Result&);
    double deadline_s;       // full run
    double smoke_deadline_s; // --smoke
};

constexpr Scenario SCENARIOS[] = {
    {"fan-in", scenario_fan_in, 90, 40},
    {"fan-out", scenario_fan_out, 90, 40},
    {"round-trip", scenario_round_trip, 60, 30},
    {"connections", scenario_connections, 240, 60},
    {"retained", scenario_retained, 180, 40},
    {"soak", scenario_soak, 120, 40}, // plus the soak time
    {"password-storm", scenario_password_storm, 300, 60},
    {"bridge", scenario_bridge, 120, 45},
    {"syscalls", scenario_syscalls, 180, 60},
};

void usage()
{
    fprintf(stderr,
            "usage: mqtt_bench run --scenario fan-in|fan-out|round-trip|connections|retained|soak|password-storm|bridge|\n"
            "                                 syscalls\n"
            "                      --port PORT\n"
            "                      [--broker NAME] [--pid PID] [--protocol 3.1|3.1.1] [--qos 0|1|2]\n"
            "                      [--mode fixed|flat] [--round N] [--json FILE] [--smoke] [--duration S]\n"
            "                      [--rate MSG_PER_S] [--connections N] [--retained N] [--soak-seconds S]\n"
            "                      [--max-inflight N] [--max-queued N] [--drain-idle S] [--deadline S]\n"
            "                      [--password PW]   (password-storm: the password of the users bench0, bench1, ...)\n"
            "                      [--remote-port PORT]   (bridge: broker B, to which the broker on --port bridges)\n"
            "                      [--strace PATH]   (syscalls: strace, attached to the broker of --pid)\n"
            "                      [--pinning TEXT]   (the CPUs of the broker and the load, for the result line)\n"
            "       mqtt_bench probe PORT SECONDS\n"
            "       mqtt_bench free-port\n");
}

bool parse_options(int argc, char** argv, Options& options)
{
    // Starts at 2, behind the program name and the command word.
    for (int i = 2; i < argc; ++i) {
        std::string key = argv[i];
        // The one option without a value; all others take the next argument, whatever it looks
        // like.
        if (key == "--smoke") {
            options.smoke = true;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "mqtt_bench: %s needs a value\n", key.c_str());
            return false;
        }
        std::string value = argv[++i];
        if (key == "--scenario") options.scenario = value;
        else if (key == "--broker") options.broker = value;
        else if (key == "--mode") options.mode = value;
        else if (key == "--json") options.json_path = value;
        else if (key == "--port") options.port = atoi(value.c_str());
        else if (key == "--pid") options.pid = atoi(value.c_str());
        else if (key == "--protocol") options.protocol = value == "3.1" || value == "3" ? 3 : 4;
        else if (key == "--qos") options.qos = atoi(value.c_str());
        else if (key == "--round") options.round = atoi(value.c_str());
        else if (key == "--duration") options.duration = atof(value.c_str());
        else if (key == "--rate") options.rate = atof(value.c_str());
        else if (key == "--deadline") options.deadline = atof(value.c_str());
        else if (key == "--soak-seconds") options.soak_seconds = atof(value.c_str());
        else if (key == "--connections") options.connections = atoi(value.c_str());
        else if (key == "--retained") options.retained = atoi(value.c_str());
        else if (key == "--max-inflight") options.max_inflight = atoi(value.c_str());
        else if (key == "--max-queued") options.max_queued = atoi(value.c_str());
        else if (key == "--drain-idle") options.drain_idle = atof(value.c_str());
        else if (key == "--password") options.password = value;
        else if (key == "--remote-port") options.remote_port = atoi(value.c_str());
        else if (key == "--pinning") options.pinning = value;
        else if (key == "--strace") options.strace = value;
        else {
            fprintf(stderr, "mqtt_bench: unknown option %s\n", key.c_str());
            return false;
        }
    }
    // Numbers are read with atoi(), which gives 0 for text that is no number, so a mistyped port
    // is caught here. The limits also protect the encoders, which rely on a QoS of 0 to 2.
    if (options.port <= 0 || options.port > 65535 || options.qos < 0 || options.qos > 2
        || (options.mode != "fixed" && options.mode != "flat")) {
        fprintf(stderr, "mqtt_bench: a port, QoS 0 to 2 and mode fixed or flat are needed\n");
        return false;
    }
    return true;
}

std::string utc_now()
{
    char text[32];
    time_t now = time(nullptr);
    tm parts{};
    gmtime_r(&now, &parts);
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The case name groups the runs of one scenario variant across rounds and brokers.
std::string case_name(const Options& options)
{
    // Variants that must not be mixed in one median have to differ in this name, so it takes in
    // the protocol and, where they matter, the QoS, mode, rate and number of connections.
    std::string name = options.scenario + " " + protocol_name(options.protocol);
    if (options.scenario == "fan-in" || options.scenario == "fan-out" || options.scenario == "round-trip"
        || options.scenario == "bridge" || options.scenario == "syscalls")
        name += " q" + std::to_string(options.qos);
    if (options.scenario == "fan-in" || options.scenario == "fan-out" || options.scenario == "bridge")
        name += " " + options.mode;
    // A rate given on the command line is a case of its own: the default rate's runs keep their name.
    if (options.rate > 0 && options.mode == "fixed" && options.scenario != "round-trip")
        name += " " + std::to_string(static_cast<long long>(options.rate)) + "/s";
    // So is a number of idle connections.
    if (options.connections > 0 && options.scenario == "connections")
        name += " " + std::to_string(options.connections);
    return name;
}

// One line for the terminal: the summary figures, then valid or the reasons.
void print_line(const Options& options, const Result& result)
{
    std::string line = case_name(options);
    // Pads to 26 columns, with at least one blank after a longer name, so that the lines of a
    // series stand under each other.
    line.resize(std::max<size_t>(line.size() + 1, 26), ' ');
    char head[64];
    snprintf(head, sizeof head, "%-10s r%d ", options.broker.c_str(), options.round);
    line += head;
    for (const std::string& key : result.summary_keys)
        line += " " + key + "=" + result.value(key);
    for (const std::string& warning : result.warnings)
        line += "  (" + warning + ")";
    if (result.problems.empty())
        line += "  [valid]";
    else {
        line += "  [INVALID:";
        for (const std::string& problem : result.problems)
            line += " " + problem + ";";
        line += "]";
    }
    printf("%s\n", line.c_str());
    fflush(stdout);
}

int write_json(const Options& options, Result& result)
{
    std::string line = "{";
    // Expects the value as finished JSON and escapes the key only. The comma depends on the
    // length: a line of one character is just the opening brace.
    auto add = [&](const std::string& key, const std::string& json) {
        if (line.size() > 1)
            line += ",";
        line += "\"" + json_escape(key) + "\":" + json;
    };
    add("time", "\"" + utc_now() + "\"");
    add("broker", "\"" + json_escape(options.broker) + "\"");
    add("case", "\"" + json_escape(case_name(options)) + "\"");
    add("scenario", "\"" + json_escape(options.scenario) + "\"");
    add("protocol", "\"" + protocol_name(options.protocol) + "\"");
    add("qos", std::to_string(options.qos));
    add("mode", "\"" + json_escape(options.mode) + "\"");
    add("round", std::to_string(options.round));
    add("smoke", options.smoke ? "true" : "false");
    add("valid", result.problems.empty() ? "true" : "false");
    std::string reasons;
    for (const std::string& problem : result.problems)
        reasons += (reasons.empty() ? "" : "; ") + problem;
    add("reason", "\"" + json_escape(reasons) + "\"");
    std::string warnings;
    for (const std::string& warning : result.warnings)
        warnings += (warnings.empty() ? "" : "; ") + warning;
    add("warnings", "\"" + json_escape(warnings) + "\"");
    std::string keys = "[";
    for (const std::string& key : result.summary_keys)
        keys += (keys.size() > 1 ? ",\"" : "\"") + json_escape(key) + "\"";
    add("summary_keys", keys + "]");
    // The scenario's own fields, stored as JSON text already, follow the common ones on the same
    // level.
    for (const auto& field : result.fields)
        add(field.first, field.second);
    line += "}\n";
    if (options.json_path.empty()) {
        fputs(line.c_str(), stdout);
        return 0;
    }
    // One write with O_APPEND: the line lands whole even beside another writer.
    int fd = open(options.json_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // A short write counts as a failure as well, since it would leave a broken line in the file.
    if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        fprintf(stderr, "mqtt_bench: cannot write %s: %s\n", options.json_path.c_str(), strerror(errno));
        if (fd >= 0)
            close(fd);
        return 1;
    }
    close(fd);
    return 0;
}

// Returns 2 for wrong usage and otherwise the result of writing the line. An invalid run still
// returns 0 when its line was written: the verdict is in the "valid" field, not in the exit
// status.
int command_run(int argc, char** argv)
{
    Options options;
    if (!parse_options(argc, argv, options)) {
        usage();
        return 2;
    }
    const Scenario* scenario = nullptr;
    for (const Scenario& candidate : SCENARIOS)
        if (options.scenario == candidate.name)
            scenario = &candidate;
    if (!scenario) {
        fprintf(stderr, "mqtt_bench: unknown scenario '%s'\n", options.scenario.c_str());
        usage();
        return 2;
    }
    raise_file_limit();
    // The pid fills the upper half and the clock is mixed in, so runs differ even if a pid comes
    // back. It must be set before the first client, whose id is built from it.
    g_nonce = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(now_ns());
    double deadline = options.deadline > 0 ? options.deadline
                                            : (options.smoke ? scenario->smoke_deadline_s : scenario->deadline_s);
    // A deadline given on the command line is taken as it is. Otherwise the soak's own running
    // time is added to the table's 120 or 40 s, using the same defaults as the scenario: a full
    // run without options gets 240 s.
    if (options.deadline <= 0 && options.scenario == "soak")
        deadline += options.soak_seconds > 0 ? options.soak_seconds : (options.smoke ? 3 : 120);
    const int64_t started = now_ns();
    // Has to be set before the scenario runs, because await() gives up at once when the deadline
    // lies in the past.
    g_deadline_ns = started + seconds_ns(deadline);

    Result result;
    result.number("port", options.port);
    result.number("broker_pid", options.pid);
    if (!options.pinning.empty())
        result.text("pinning", options.pinning);
    scenario->run(options, result);
    // Read after the scenario, which has joined its threads by then, so the counts are complete.
    result.number("unexpected_acks", static_cast<double>(g_unexpected_acks.load()));
    result.number("qos2_resent", static_cast<double>(g_qos2_resent.load()));
    if (g_unexpected_acks.load() > 0)
        result.warn(std::to_string(g_unexpected_acks.load()) + " acknowledgements for messages not in flight");
    // Without a pid the broker's state is unknown and taken as alive. A broker that died makes the
    // run invalid even if its deliveries were complete.
    bool alive = options.pid <= 0 || process_alive(options.pid);
    result.flag("broker_alive", alive);
    if (!alive)
        result.invalid("the broker process is gone");
    if (now_ns() > g_deadline_ns)
        result.invalid("the run's deadline of " + std::to_string(static_cast<int>(deadline)) + " s passed");
    result.number("run_s", elapsed_s(started, now_ns()));
    print_line(options, result);
    return write_json(options, result);
}

// Waits until a broker on the port answers a CONNECT with a CONNACK.
int command_probe(int argc, char** argv)
{
    if (argc < 4) {
        usage();
        return 2;
    }
    Options options;
    options.port = atoi(argv[2]);
    options.protocol = 3;
    const int64_t limit = now_ns() + seconds_ns(atof(argv[3]));
    // await() is bounded by this global too. Left at 0 it would end each attempt before it began.
    g_deadline_ns = limit;
    g_nonce = static_cast<uint64_t>(getpid());
    while (now_ns() < limit) {
        // A new loop and client for each attempt, since a client cannot be opened again after it
        // closed.
        Loop loop;
        std::vector<std::unique_ptr<Client>> clients;
        clients.push_back(new_client(loop, options, 'x', 0));
        // Up to 2 s for the CONNACK. A refused connection closes the client and ends the wait
        // sooner, and the pause below then keeps the retries from spinning.
        if (connect_clients(loop, clients, 2)) {
            disconnect_all(loop, clients);
            return 0;
        }
        usleep(100 * 1000);
    }
    fprintf(stderr, "mqtt_bench: no broker answered on 127.0.0.1:%d\n", options.port);
    return 1;
}

int command_free_port()
{
    // The port in the address is left at 0, which makes the kernel choose a free one;
    // getsockname() then tells which. The socket is closed before the program ends, so the number
    // is not reserved and the broker should take it soon.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        perror("mqtt_bench: free-port");
        return 1;
    }
    printf("%d\n", ntohs(address.sin_port));
    close(fd);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Covers writes other than the sockets' own sends, such as output to a pipe whose reader has
    // gone: they return an error instead of ending the program.
    signal(SIGPIPE, SIG_IGN);
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "run")
        return command_run(argc, argv);
    if (command == "probe")
        return command_probe(argc, argv);
    if (command == "free-port")
        return command_free_port();
    usage();
    return 2;
}
