// The benchmark's MQTT-S load generator: devices written from the datagram format on plain UDP sockets, a small
// MQTT client for the TCP side, and the physical limit beside them (a minimal UDP forwarder on a thread of its own).
//
//   mqtts_bench run --scenario S --qos Q --port MQTT --udp-port UDP --pid PID --round R --json FILE [--smoke]
//                   [--subscriber-qos Q]   (mqtts-publish: the MQTT subscription's QoS, by default 1 at QoS 1, else 0)
//   mqtts_bench free-udp-port
//   mqtts_bench forwarder     (the forwarder's rates alone)
//
// Scenarios (Quillmark only, mosquitto has no gateway):
//   mqtts-publish      one device publishing flat out at QoS -1 (qos 3), 0 or 1 to one MQTT subscriber
//   mqtts-fan-out      one MQTT publisher to 100 devices subscribed to one registered topic, QoS 0 or 1
//   mqtts-connections  10 000 devices connected and registered, and the round trip of one more beside them
// "Flat out" keeps a window of publications in flight (sent and not yet delivered), so that no socket buffer of the
// system overflows and every loss is the broker's. The forwarder is measured with the same window and shape, and
// every rate is also given as a fraction of the forwarder's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

// Monotonic clock in nanoseconds. A change of the wall clock can't bend a rate or a timeout, and
// the payload stamps, which are taken from the same clock, can be subtracted from a later reading.
int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
double seconds_since(int64_t from) { return static_cast<double>(now_ns() - from) / 1e9; }

// The values of the command line. A qos of 3 stands for QoS -1, the form the flag bits of a
// datagram use, and is turned back to -1 for the result line.
struct Options {
    std::string scenario, json;
    int qos = 0, port = 0, udp_port = 0, pid = 0, round = 1;
    int subscriber_qos = -1; // -1: the publication's QoS 1 for QoS 1, 0 otherwise
    bool smoke = false;
};

// One result line: figures in order, the problems that make the run invalid.
struct Result {
    std::vector<std::pair<std::string, std::string>> fields;
    // The keys repeat the field names in the same order for summary_keys. A single entry in
    // problems makes the result invalid, and the scenarios also use an empty list as the sign that
    // setup went well.
    std::vector<std::string> keys, problems;
    void figure(const std::string& key, double value)
    {
        char text[64];
        // Six significant digits, so 1234567.8 becomes 1.23457e+06, still a JSON number. The text
        // goes into the line unquoted, which is why the scenarios test their divisors first: nan
        // or inf would break the JSON.
        snprintf(text, sizeof text, "%.6g", value);
        fields.emplace_back(key, text);
        keys.push_back(key);
    }
};

// ---- sockets ------------------------------------------------------------------------------------------------

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// A non-blocking UDP socket on a loopback port the system picks: binding to port 0 asks for a free
// one and getsockname reads back which it was. Gives -1 on failure. The read loops rely on the
// non-blocking mode, as they stop when a read finds nothing.
int udp_socket(int* port_out = nullptr)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(s);
        return -1;
    }
    if (port_out != nullptr) {
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
        *port_out = ntohs(address.sin_port);
    }
    return s;
}

bool wait_readable(int s, int ms)
{
    // A timeout, an interrupted wait and a failed poll all give false, so callers loop against a
    // time bound of their own.
    pollfd entry{s, POLLIN, 0};
    return poll(&entry, 1, ms) == 1;
}

// ---- MQTT-S datagrams -----------------------------------------------------------------------------------------

enum : uint8_t { CONNECT = 0x04, CONNACK = 0x05, REGISTER = 0x0A, REGACK = 0x0B, PUBLISH = 0x0C, PUBACK = 0x0D,
                 SUBSCRIBE = 0x12, SUBACK = 0x13, DISCONNECT = 0x18 };

// Frames a body with its length and type, where the length counts the whole datagram including
// itself. A 69-byte body gives 71 in a single length byte. From 256 bytes on, the byte 1 and a
// two-byte length take its place.
std::string datagram(uint8_t type, const std::string& body)
{
    std::string out;
    size_t total = body.size() + 2;
    if (total <= 255)
        out += static_cast<char>(total);
    else {
        // The long form needs two more bytes, and they count as well: a body of 254 gives 256,
        // then 258, sent as 01 01 02. A short length is at least 2, so a leading 1 can't be
        // mistaken for one.
        total += 2;
        out += '\x01';
        out += static_cast<char>(total >> 8);
        out += static_cast<char>(total & 0xFF);
    }
    out += static_cast<char>(type);
    return out + body;
}
// High byte first, as both protocols want it: 600 is 0x0258 and becomes 02 58.
std::string u16(int value) { return std::string{static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)}; }
int get_u16(const uint8_t* p) { return (p[0] << 8) | p[1]; }
// The QoS sits in bits 5 and 6 of the flags: 1 gives 0x20 and 3 gives 0x60.
uint8_t flags_qos(int qos) { return static_cast<uint8_t>((qos & 3) << 5); }

// The type and body of a datagram, or false when it is not one.
bool parse_datagram(const uint8_t* bytes, size_t length, uint8_t* type, const uint8_t** body, size_t* body_length)
{
    // The stated length must equal the number of bytes received, so a datagram cut short by the
    // buffer is refused. The body is a pointer into the caller's buffer and holds until the next
    // read into it.
    if (length >= 2 && bytes[0] != 1 && bytes[0] == length) {
        *type = bytes[1];
        *body = bytes + 2;
        *body_length = length - 2;
        return true;
    }
    if (length >= 4 && bytes[0] == 1 && static_cast<size_t>(get_u16(bytes + 1)) == length) {
        *type = bytes[3];
        *body = bytes + 4;
        *body_length = length - 4;
        return true;
    }
    return false;
}

// A device: its socket, session and the topic id the gateway gave it.
struct Device {
    // Owned by the scenario that opened it: there is no destructor, so each way out of a scenario
    // has to close it. The value -1 marks a device that was never opened.
    int socket = -1;
    int topic_id = 0;
    // Kept by scenario_connections alone, which also sets 5 for a device the gateway refused. The
    // function session does its two steps in sequence and leaves the state at 0.
    int state = 0; // 0 new, 1 CONNECT sent, 2 connected, 3 REGISTER/SUBSCRIBE sent, 4 ready
    int64_t sent_at = 0;
};

// The result of sendto is ignored on purpose of the callers' accounting: a datagram that did not
// leave shows up later as a missing answer or a lost publication, like one lost on the way.
void send_to(int s, const sockaddr_in& to, const std::string& bytes)
{
    sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

std::string connect_datagram(const std::string& client_id)
{
    // Nothing in this program sends a keep-alive ping, so the period has to outlast the times in
    // which a device stays silent, such as the up to 300 seconds scenario_connections allows for
    // setting up.
    return datagram(CONNECT, std::string{'\x04', '\x01'} + u16(600) + client_id); // clean session, 10 minutes
}

// Answers what the gateway asks of a device (REGISTER, PUBLISH at QoS 1); gives the type read, 0 when none.
uint8_t device_read(Device& device, const sockaddr_in& gateway, uint8_t* buffer, size_t size, const uint8_t** body,
                    size_t* body_length, int* code)
{
    // The sockets are non-blocking, so an empty one gives 0 here at once. That lets a caller loop
    // until 0 to take everything that is waiting.
    ssize_t received = recv(device.socket, buffer, size, 0);
    uint8_t type = 0;
    if (received <= 0 || !parse_datagram(buffer, static_cast<size_t>(received), &type, body, body_length))
        return 0;
    *code = -1;
    // The answer echoes the topic id and message id, the first four bytes of a REGISTER body, and
    // adds return code 0. In a PUBLISH the flags byte comes first, so there the same four bytes
    // start at offset 1.
    if (type == REGISTER && *body_length >= 4)
        send_to(device.socket, gateway, datagram(REGACK, std::string(reinterpret_cast<const char*>(*body), 4) + '\0'));
    else if (type == PUBLISH && *body_length >= 5 && ((*body)[0] >> 5 & 3) == 1)
        send_to(device.socket, gateway,
                datagram(PUBACK, std::string(reinterpret_cast<const char*>(*body) + 1, 4) + '\0'));
    else if (type == CONNACK && *body_length == 1)
        *code = (*body)[0];
    else if (type == REGACK && *body_length == 5) {
        *code = (*body)[4];
        // The REGACK body starts with the topic id, followed by the message id and the code.
        device.topic_id = get_u16(*body);
    } else if (type == SUBACK && *body_length == 6) {
        *code = (*body)[5];
        // The SUBACK body has a flags byte ahead of the topic id, hence the offset of 1.
        device.topic_id = get_u16(*body + 1);
    }
    return type;
}

// ---- a small MQTT client (3.1.1) --------------------------------------------------------------------------------

struct MqttClient {
    // The client owns its socket and the destructor closes it, so an object must not be copied:
    // two destructors would close the same descriptor.
    int socket = -1;
    // Bytes received and not yet taken as packets. It may end in the middle of a packet, which
    // stays here until the rest has come.
    std::string in;
    std::string acks; // the PUBACKs of the deliveries read so far, sent together before the next read
    uint16_t next_id = 0;

    // Connects and logs in, true when the broker accepted. The TCP connect and the CONNECT packet
    // run on a blocking socket, and the switch to non-blocking follows because next has to be able
    // to return without data.
    bool open(int port, const std::string& client_id)
    {
        socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(port);
        int one = 1;
        // Without this, small packets could be held back until earlier ones are acknowledged, and
        // that delay would show in the measured latencies.
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return false;
        // Protocol name, level 4 (MQTT 3.1.1), the clean session flag, a keep-alive of 600 seconds
        // and the client id, where each string carries its length in front.
        std::string body = u16(4) + "MQTT" + '\x04' + '\x02' + u16(600) + u16(static_cast<int>(client_id.size())) +
                           client_id;
        send_packet(0x10, body);
        fcntl(socket, F_SETFL, O_NONBLOCK);
        uint8_t type = 0;
        std::string packet;
        int64_t bound = now_ns() + 5000000000LL;
        // The first whole packet decides: it must be a CONNACK (type 2) whose second byte, the
        // return code, is 0. Anything else fails the login without waiting for more.
        while (now_ns() < bound)
            if (next(&type, &packet, 100))
                return type == 2 && packet.size() == 2 && packet[1] == 0;
        return false;
    }
    // Puts the first byte and the remaining length in front of a body. The length is written in
    // groups of 7 bits, lowest first, with the top bit set while more follow: 200 gives 72 with
    // the top bit, then 1, so C8 01. An empty body still gets its one zero byte.
    static std::string packet_bytes(uint8_t first, const std::string& body)
    {
        std::string out(1, static_cast<char>(first));
        size_t remaining = body.size();
        do {
            uint8_t digit = remaining % 128;
            remaining /= 128;
            out += static_cast<char>(remaining > 0 ? digit | 0x80 : digit);
        } while (remaining > 0);
        out += body;
        return out;
    }
    void send_packet(uint8_t first, const std::string& body)
    {
        flush_acks(); // in the order they were answered
        send_bytes(packet_bytes(first, body));
    }
    // The acknowledgements of one read leave with one send, as a client that answers a burst at once: the load
    // generator's own system calls must not be what limits the broker's figure.
    void flush_acks()
    {
        if (acks.empty())
            return;
        std::string out;
        out.swap(acks);
        send_bytes(out);
    }
    // Sends everything, over several calls if the socket takes only a part. On an error other than
    // a full buffer or an interruption the rest is dropped without a report, and the caller
    // notices through the answers that don't come.
    void send_bytes(const std::string& out)
    {
        size_t done = 0;
        while (done < out.size()) {
            // MSG_NOSIGNAL turns a connection closed by the broker into an error code. The default
            // signal would end the benchmark before it could write its result.
            ssize_t n = send(socket, out.data() + done, out.size() - done, MSG_NOSIGNAL);
            if (n > 0)
                done += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
            else
                wait_writable();
        }
    }
    void wait_writable()
    {
        // Bounded to 100 ms, after which send_bytes simply tries again.
        pollfd entry{socket, POLLOUT, 0};
        poll(&entry, 1, 100);
    }
    // Subscribes and waits up to 5 seconds for the SUBACK (type 9). Packets of another type that
    // arrive first are dropped. The packet id can be 1 each time because the call waits for its
    // answer before another one can start.
    bool subscribe(const std::string& filter, int qos)
    {
        send_packet(0x82, u16(1) + u16(static_cast<int>(filter.size())) + filter + static_cast<char>(qos));
        uint8_t type = 0;
        std::string packet;
        int64_t bound = now_ns() + 5000000000LL;
        while (now_ns() < bound)
            if (next(&type, &packet, 100) && type == 9)
                return true;
        return false;
    }
    void publish(const std::string& topic, const std::string& payload, int qos)
    {
        std::string body = u16(static_cast<int>(topic.size())) + topic;
        // Ids run from 1 to 65535 and start again at 1, as 65535 % 65535 + 1 is 1. Zero is left
        // out because MQTT forbids it as a packet id.
        if (qos > 0)
            body += u16(next_id = static_cast<uint16_t>(next_id % 65535 + 1));
        send_packet(static_cast<uint8_t>(0x30 | (qos << 1)), body + payload);
    }
    // The next whole packet: its type and body. Waits at most ms for bytes when none is buffered.
    bool next(uint8_t* type, std::string* body, int ms)
    {
        // The first pass looks in the buffer, then one read follows, and the second pass looks
        // again. A packet that is still incomplete after that gives false, with its bytes kept for
        // the next call.
        for (int pass = 0; pass < 2; ++pass) {
            if (in.size() >= 2) {
                size_t remaining = 0, multiplier = 1, at = 1;
                bool complete = false;
                // Reads the remaining length, at most four digits behind the first byte: C8 01
                // gives 72 + 1 * 128 = 200. If the digits are not all there yet, complete stays
                // false and the code goes on to read more.
                while (at < in.size() && at < 5) {
                    uint8_t digit = static_cast<uint8_t>(in[at++]);
                    remaining += (digit & 127) * multiplier;
                    multiplier *= 128;
                    if ((digit & 128) == 0) {
                        complete = true;
                        break;
                    }
                }
                if (complete && in.size() >= at + remaining) {
                    *type = static_cast<uint8_t>(in[0]) >> 4;
                    // Taken before the erase below, which removes this byte from the buffer.
                    uint8_t first = static_cast<uint8_t>(in[0]);
                    *body = in.substr(at, remaining);
                    in.erase(0, at + remaining);
                    if (*type == 3 && ((first >> 1) & 3) == 1) { // PUBLISH at QoS 1: PUBACK at once
                        // The body of a QoS 1 publication is the topic length, the topic, a
                        // two-byte packet id and the payload. The id goes into the PUBACK and is
                        // then cut out, so the scenarios find the payload at 2 + topic length at
                        // either QoS.
                        size_t topic_length = static_cast<size_t>(get_u16(reinterpret_cast<const uint8_t*>(body->data())));
                        acks += packet_bytes(0x40, body->substr(2 + topic_length, 2));
                        body->erase(2 + topic_length, 2); // the body then reads as at QoS 0
                    }
                    return true;
                }
            }
            if (pass == 1)
                break;
            // Done before the wait: a broker that holds back deliveries until earlier ones are
            // acknowledged would otherwise wait for this client while this client waits for it.
            flush_acks();
            pollfd entry{socket, POLLIN, 0};
            // With part of a packet in the buffer the wait is skipped and the socket is read
            // straight away, so ms does not apply then.
            if (!in.empty() || poll(&entry, 1, ms) == 1) {
                char buffer[65536];
                ssize_t n = recv(socket, buffer, sizeof buffer, 0);
                if (n > 0)
                    in.append(buffer, static_cast<size_t>(n));
            }
        }
        return false;
    }
    ~MqttClient()
    {
        if (socket >= 0)
            close(socket);
    }
};

// ---- payloads, latencies --------------------------------------------------------------------------------------

constexpr size_t PAYLOAD = 64;
// Bytes 0 to 7 hold the sequence number, 8 to 15 the send time, and the rest is filler. Both are
// in the machine's own byte order, which is enough because the same process reads them back.
std::string payload(uint64_t seq)
{
    std::string out(PAYLOAD, 'x');
    int64_t sent = now_ns();
    memcpy(out.data(), &seq, 8);
    memcpy(out.data() + 8, &sent, 8);
    return out;
}
bool read_payload(const char* data, size_t length, uint64_t* seq, int64_t* sent)
{
    // The two numbers need 16 bytes. The copies below also avoid reading them from an address that
    // may not be aligned.
    if (length < 16)
        return false;
    memcpy(seq, data, 8);
    memcpy(sent, data + 8, 8);
    return true;
}
// Takes the values by copy because it sorts them. The index is rounded to the nearest rank: of 100
// values p99 gives 0.99 * 99 + 0.5 = 98.51, so index 98, the second largest. No values give 0.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Resident memory of a process in kB, from the VmRSS line of its status file. Gives -1 when the
// file can't be opened or has no such line, and scenario_connections then reports 0 per client.
long rss_kb(int pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* file = fopen(path, "r");
    long kb = -1;
    char line[256];
    while (file != nullptr && fgets(line, sizeof line, file) != nullptr)
        if (sscanf(line, "VmRSS: %ld", &kb) == 1)
            break;
    if (file != nullptr)
        fclose(file);
    return kb;
}

// ---- the physical limit ---------------------------------------------------------------------------------------

// A forwarder on a thread of its own: every datagram it receives goes out again to each destination, unread.
// Reads every datagram waiting on the socket, many with one call; how many.
long drain_datagrams(int socket)
{
    constexpr int BATCH = 64;
    // Shared by all calls and overwritten freely, since the contents are never looked at. That
    // also means one thread at a time: the forwarder's thread reads into a buffer of its own. A
    // datagram longer than 256 bytes is cut but still counts as one.
    static char buffers[BATCH][256];
    mmsghdr messages[BATCH];
    iovec vectors[BATCH];
    long count = 0;
    for (;;) {
        // The headers are set up again for each batch because recvmmsg writes its results into
        // them.
        for (int i = 0; i < BATCH; ++i) {
            vectors[i] = iovec{buffers[i], sizeof buffers[i]};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(socket, messages, BATCH, MSG_DONTWAIT, nullptr);
        if (n > 0)
            count += n;
        // A batch that is not full means the socket was empty or the call failed: 150 waiting
        // datagrams are read as 64, 64 and 22. With exactly 128 a third call returns -1 and ends
        // the loop.
        if (n < BATCH)
            return count;
    }
}

// The sender keeps at most `window` datagrams ahead of the slowest receiver; the result is datagrams received per
// second over all receivers. With loop_back the sender is its own receiver (a request and its answer).
double forwarder_rate(int count, int window, int fanout, bool loop_back)
{
    int forward_port = 0;
    int forwarder = udp_socket(&forward_port);
    int sender = udp_socket();
    int big = 1 << 20;
    std::vector<int> receivers;
    std::vector<sockaddr_in> destinations;
    for (int i = 0; i < fanout; ++i) {
        int port = 0;
        int s = sender;
        // The forwarder sends back to the sender's own port. The sender's socket then stands in
        // the receivers list too, which the closing code at the end has to allow for.
        if (loop_back) {
            sockaddr_in address{};
            socklen_t length = sizeof address;
            getsockname(sender, reinterpret_cast<sockaddr*>(&address), &length);
            port = ntohs(address.sin_port);
        } else
            s = udp_socket(&port);
        // Asks for 1 MiB so that a full window fits while the reader is busy; the system may grant
        // less.
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        receivers.push_back(s);
        destinations.push_back(loopback(port));
    }
    std::atomic<bool> stop{false};
    // The thread uses the locals of this function by reference, so it must be joined before the
    // function returns and before the forwarder's socket is closed.
    std::thread thread([&] {
        char buffer[2048];
        while (!stop.load(std::memory_order_relaxed)) {
            // The timeout bounds how long the thread takes to notice the stop flag when no traffic
            // wakes it.
            if (!wait_readable(forwarder, 50))
                continue;
            ssize_t n;
            while ((n = recvfrom(forwarder, buffer, sizeof buffer, 0, nullptr, nullptr)) > 0)
                for (const sockaddr_in& to : destinations)
                    sendto(forwarder, buffer, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to),
                           sizeof to);
        }
    });
    sockaddr_in to = loopback(forward_port);
    // Five bytes of flags, topic id and message id and the 64 of the payload, 71 with the frame:
    // the size the devices send in scenario_publish, so both paths carry equal datagrams.
    std::string bytes = datagram(PUBLISH, std::string{'\0', '\0', '\x01', '\0', '\0'} + payload(0));
    std::vector<long> received(receivers.size(), 0);
    std::vector<pollfd> entries;
    for (int s : receivers)
        entries.push_back(pollfd{s, POLLIN, 0});
    long sent = 0, total = 0; // total: the datagrams that arrived, over all receivers
    int64_t start = now_ns(), bound = start + 30000000000LL;
    auto slowest = [&] { return *std::min_element(received.begin(), received.end()); };
    while (slowest() < count && now_ns() < bound) {
        // The slowest receiver sets the pace: with a window of 64 and its count at 100, sending
        // stops at 164.
        while (sent < count && sent - slowest() < window) {
            send_to(sender, to, bytes);
            ++sent;
        }
        if (poll(entries.data(), entries.size(), 100) <= 0) {
            // Only the window counters are raised; total is not, so lost datagrams don't count
            // towards the rate, while the 100 ms of silence do count as time. Once all are sent
            // this also lets the loop end.
            for (long& r : received) // what is still outstanding was lost on the way: the window moves on
                r = sent;
            continue;
        }
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].revents & POLLIN) {
                // Read as the broker's cases read their PUBACKs (many datagrams with one call), so that the limit
                // is the forwarder's and not this reader's.
                long n = drain_datagrams(receivers[i]);
                received[i] += n;
                total += n;
            }
    }
    double elapsed = seconds_since(start);
    // Stop, join, then close: closing first would pull the socket away from a thread still using
    // it.
    stop = true;
    thread.join();
    close(forwarder);
    // With loop_back the sender is in this list and is closed once, below.
    for (int s : receivers)
        if (s != sender)
            close(s);
    close(sender);
    return elapsed > 0 ? static_cast<double>(total) / elapsed : 0;
}

// ---- scenarios ------------------------------------------------------------------------------------------------

constexpr int WINDOW = 64;

// Connects a device (and registers or subscribes to a topic): false when the gateway did not answer in time.
bool session(Device& device, const sockaddr_in& gateway, const std::string& client_id, uint8_t second,
             const std::string& second_body)
{
    uint8_t buffer[2048];
    const uint8_t* body = nullptr;
    size_t length = 0;
    int code = -1;
    // Sent once and not repeated; a lost CONNECT or answer makes the session fail after 5 seconds.
    send_to(device.socket, gateway, connect_datagram(client_id));
    for (int64_t bound = now_ns() + 5000000000LL; now_ns() < bound;)
        if (wait_readable(device.socket, 100) &&
            device_read(device, gateway, buffer, sizeof buffer, &body, &length, &code) == CONNACK)
            break;
    // The code is 0 only after a CONNACK that accepts: it starts at -1, and device_read sets it
    // back to -1 for each other type it reads, so a timeout fails here too.
    if (code != 0)
        return false;
    // Type 0 asks for the connection alone.
    if (second == 0)
        return true;
    send_to(device.socket, gateway, datagram(second, second_body));
    uint8_t answer = (second == REGISTER) ? REGACK : SUBACK;
    // The gateway may send a REGISTER or a publication before the answer; device_read replies to
    // it and the loop goes on waiting. On success device.topic_id holds the id from the answer.
    for (int64_t bound = now_ns() + 5000000000LL; now_ns() < bound;)
        if (wait_readable(device.socket, 100) &&
            device_read(device, gateway, buffer, sizeof buffer, &body, &length, &code) == answer)
            return code == 0;
    return false;
}

void scenario_publish(const Options& options, Result& result)
{
    const int count = options.smoke ? 2000 : 200000;
    const int qos = options.qos; // 3 is QoS -1
    // A QoS 0 subscription at QoS 1 measures the gateway's side alone, without the MQTT acknowledgements.
    const int sub_qos = (options.subscriber_qos >= 0) ? options.subscriber_qos : (qos == 1) ? 1 : 0;
    sockaddr_in gateway = loopback(options.udp_port);
    MqttClient subscriber;
    if (!subscriber.open(options.port, "mqtts-bench-sub") || !subscriber.subscribe("bench/mqtts/#", sub_qos)) {
        result.problems.push_back("the MQTT subscriber could not connect and subscribe");
        return;
    }
    Device device;
    device.socket = udp_socket();
    std::string topic_field;
    uint8_t flags = flags_qos(qos);
    if (qos == 3) {
        // A short name takes the two bytes of a topic id, so the datagram has the same size as in
        // the other cases.
        flags |= 2;        // the short topic "bs": no session, no registration
        topic_field = "bs";
        subscriber.subscribe("bs", sub_qos);
    } else if (!session(device, gateway, "mqtts-bench-pub", REGISTER, u16(0) + u16(1) + "bench/mqtts/p")) {
        result.problems.push_back("the device could not connect and register");
        close(device.socket);
        return;
    } else
        topic_field = u16(device.topic_id);

    std::vector<double> latencies;
    latencies.reserve(static_cast<size_t>(count));
    long sent = 0, received = 0, duplicates = 0;
    // One flag per sequence number tells a repeated delivery from a new one, so received counts
    // distinct publications and can be compared with count.
    std::vector<bool> seen(static_cast<size_t>(count), false);
    int64_t start = now_ns(), last_progress = start;
    uint16_t msgid = 0;
    // Ends when everything has arrived or when 5 seconds pass without a delivery, so a slow run
    // may take as long as it keeps moving.
    while (received < count && now_ns() - last_progress < 5000000000LL) {
        // Deliveries at the subscriber open the window, not the gateway's PUBACKs. A lost
        // publication keeps its place in the window for good.
        while (sent < count && sent - received < WINDOW) {
            // Wraps from 65535 to 1 and leaves out 0, which the datagrams carry at the other QoS.
            // With 64 in flight an id comes round again long after its first use.
            msgid = static_cast<uint16_t>(msgid % 65535 + 1);
            send_to(device.socket, gateway,
                    datagram(PUBLISH, std::string(1, static_cast<char>(flags)) + topic_field +
                                          u16(qos == 1 ? msgid : 0) + payload(static_cast<uint64_t>(sent))));
            ++sent;
        }
        uint8_t type = 0;
        std::string packet;
        // Waits a little for the first delivery of the pass, not at all for those behind it.
        for (int wait_ms = 10; subscriber.next(&type, &packet, wait_ms); wait_ms = 0) {
            if (type != 3)
                continue;
            size_t topic_length = static_cast<size_t>(get_u16(reinterpret_cast<const uint8_t*>(packet.data())));
            uint64_t seq = 0;
            int64_t stamp = 0;
            // Skips a delivery that doesn't carry a sequence number of this run; the range test
            // also protects the index into seen.
            if (!read_payload(packet.data() + 2 + topic_length, packet.size() - 2 - topic_length, &seq, &stamp) ||
                seq >= static_cast<uint64_t>(count))
                continue;
            if (seen[seq])
                ++duplicates;
            else {
                seen[seq] = true;
                ++received;
                latencies.push_back(static_cast<double>(now_ns() - stamp) / 1e6);
            }
            last_progress = now_ns();
        }
        subscriber.flush_acks();
        // The contents don't matter here, but unread PUBACKs would fill the socket's buffer.
        drain_datagrams(device.socket); // the PUBACKs

    }
    // Measured to the last delivery, so the 5 seconds of waiting at the end of a run with losses
    // don't lower the rate.
    double elapsed = static_cast<double>(last_progress - start) / 1e9;
    double rate = elapsed > 0 ? static_cast<double>(received) / elapsed : 0;
    // Run after the broker's part, so that the two don't compete for the processor, and with the
    // same count and window.
    double limit = forwarder_rate(count, WINDOW, 1, false);
    result.figure("publications_per_s", rate);
    result.figure("p50_ms", percentile(latencies, 0.5));
    result.figure("p99_ms", percentile(latencies, 0.99));
    result.figure("lost", static_cast<double>(count - received));
    result.figure("forwarder_datagrams_per_s", limit);
    result.figure("fraction_of_forwarder", limit > 0 ? rate / limit : 0);
    if (received == 0)
        result.problems.push_back("nothing arrived");
    else if (received < count)
        result.problems.push_back(std::to_string(count - received) + " publications lost (no queue limit reached)");
    // QoS 1 means at least once, so a repeated delivery is no fault there.
    if (duplicates > 0 && qos != 1)
        result.problems.push_back(std::to_string(duplicates) + " duplicates");
    // At QoS -1 no session was opened, so there is none to end.
    if (qos != 3)
        send_to(device.socket, gateway, datagram(DISCONNECT, ""));
    close(device.socket);
}

void scenario_fan_out(const Options& options, Result& result)
{
    const int devices_count = 100;
    const int count = options.smoke ? 50 : 5000;
    const int window = 20; // messages ahead of the slowest device
    sockaddr_in gateway = loopback(options.udp_port);
    std::vector<Device> devices(devices_count);
    for (int i = 0; i < devices_count; ++i) {
        devices[i].socket = udp_socket();
        int big = 1 << 20;
        setsockopt(devices[i].socket, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        if (!session(devices[i], gateway, "mqtts-fan-" + std::to_string(i), SUBSCRIBE,
                     std::string(1, static_cast<char>(flags_qos(options.qos))) + u16(1) + "bench/mqtts/fan")) {
            result.problems.push_back("device " + std::to_string(i) + " could not connect and subscribe");
            // The devices after this one keep the socket -1, and the cleanup below skips them.
            break;
        }
    }
    MqttClient publisher;
    if (result.problems.empty() && !publisher.open(options.port, "mqtts-fan-pub"))
        result.problems.push_back("the MQTT publisher could not connect");
    if (!result.problems.empty()) {
        for (Device& d : devices)
            if (d.socket >= 0)
                close(d.socket);
        return;
    }
    std::vector<long> received(devices_count, 0);
    std::vector<std::vector<bool>> seen(devices_count, std::vector<bool>(static_cast<size_t>(count), false));
    std::vector<double> latencies;
    long sent = 0, total = 0;
    std::vector<pollfd> entries;
    for (Device& d : devices)
        entries.push_back(pollfd{d.socket, POLLIN, 0});
    uint8_t buffer[2048];
    int64_t start = now_ns(), last_progress = start;
    while (total < static_cast<long>(count) * devices_count && now_ns() - last_progress < 5000000000LL) {
        long slowest = *std::min_element(received.begin(), received.end());
        // The window follows the device that has received least, as in forwarder_rate: if that one
        // has 10 messages, sending stops at 30.
        while (sent < count && sent - slowest < window)
            publisher.publish("bench/mqtts/fan", payload(static_cast<uint64_t>(sent++)), options.qos);
        uint8_t type = 0;
        std::string packet;
        // Emptied without waiting, since the result is not used; left unread, the acknowledgements
        // would pile up in the connection. At QoS 0 the loop ends at once.
        while (publisher.next(&type, &packet, 0)) { // the PUBACKs
        }
        if (poll(entries.data(), entries.size(), 50) <= 0)
            continue;
        for (int i = 0; i < devices_count; ++i) {
            if (!(entries[static_cast<size_t>(i)].revents & POLLIN))
                continue;
            const uint8_t* body = nullptr;
            size_t length = 0;
            int code = 0;
            // Takes all that is waiting on the device. The PUBACKs at QoS 1 are sent inside
            // device_read, so a repeated delivery is acknowledged too before it is skipped below.
            while ((type = device_read(devices[static_cast<size_t>(i)], gateway, buffer, sizeof buffer, &body, &length,
                                       &code)) != 0) {
                uint64_t seq = 0;
                int64_t stamp = 0;
                // The payload starts behind flags, topic id and message id, 5 bytes in all.
                if (type != PUBLISH || length < 5 ||
                    !read_payload(reinterpret_cast<const char*>(body) + 5, length - 5, &seq, &stamp) ||
                    seq >= static_cast<uint64_t>(count) || seen[static_cast<size_t>(i)][seq])
                    continue;
                seen[static_cast<size_t>(i)][seq] = true;
                ++received[static_cast<size_t>(i)];
                ++total;
                // Limits the memory for samples; a full run has 5000 * 100 = 500 000 deliveries
                // and stays below it.
                if (latencies.size() < 1000000)
                    latencies.push_back(static_cast<double>(now_ns() - stamp) / 1e6);
                last_progress = now_ns();
            }
        }
    }
    double elapsed = static_cast<double>(last_progress - start) / 1e9;
    double rate = elapsed > 0 ? static_cast<double>(total) / elapsed : 0;
    // The count is in messages, each of which goes to all 100 receivers, so 20 000 mean up to 2
    // 000 000 datagrams.
    double limit = forwarder_rate(options.smoke ? 200 : 20000, window, devices_count, false);
    long expected = static_cast<long>(count) * devices_count;
    result.figure("deliveries_per_s", rate);
    result.figure("p99_ms", percentile(latencies, 0.99));
    result.figure("lost", static_cast<double>(expected - total));
    result.figure("forwarder_deliveries_per_s", limit);
    result.figure("fraction_of_forwarder", limit > 0 ? rate / limit : 0);
    if (total == 0)
        result.problems.push_back("nothing arrived");
    else if (total < expected)
        result.problems.push_back(std::to_string(expected - total) + " deliveries lost (no queue limit reached)");
    for (Device& d : devices) {
        send_to(d.socket, gateway, datagram(DISCONNECT, ""));
        close(d.socket);
    }
}

// Round trips of one device publishing at QoS 0 to its own subscription, one at a time: milliseconds each.
std::vector<double> round_trips(Device& device, const sockaddr_in& gateway, int count)
{
    // A trip without an answer leaves no entry, so the caller sees losses by a size smaller than
    // count.
    std::vector<double> times;
    uint8_t buffer[2048];
    for (int i = 0; i < count; ++i) {
        int64_t sent = now_ns();
        send_to(device.socket, gateway, datagram(PUBLISH, std::string(1, '\0') + u16(device.topic_id) + u16(0) +
                                                              payload(static_cast<uint64_t>(i))));
        // After 2 seconds the trip is given up and the next one starts.
        for (int64_t bound = sent + 2000000000LL; now_ns() < bound;) {
            const uint8_t* body = nullptr;
            size_t length = 0;
            int code = 0;
            if (wait_readable(device.socket, 100) &&
                device_read(device, gateway, buffer, sizeof buffer, &body, &length, &code) == PUBLISH) {
                times.push_back(static_cast<double>(now_ns() - sent) / 1e6);
                break;
            }
        }
    }
    return times;
}

void scenario_connections(const Options& options, Result& result)
{
    const int count = options.smoke ? 200 : 10000;
    const int window = 200; // CONNECTs or REGISTERs outstanding
    const int trips = options.smoke ? 50 : 2000;
    // Each device needs a descriptor, and the usual soft limit is far below 10 000. It is raised
    // to the hard limit, as far as a process may go without privileges; if that is still too low,
    // creating the sockets below reports it.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    sockaddr_in gateway = loopback(options.udp_port);

    Device probe;
    probe.socket = udp_socket();
    if (!session(probe, gateway, "mqtts-probe", SUBSCRIBE, std::string(1, '\0') + u16(1) + "bench/mqtts/probe")) {
        result.problems.push_back("the probe device could not connect and subscribe");
        close(probe.socket);
        return;
    }
    // The base line, taken while the probe is the only device of this run. The memory is read
    // after it, so the probe's session and its traffic are not charged to the other clients.
    std::vector<double> alone = round_trips(probe, gateway, trips);
    long rss_before = rss_kb(options.pid);

    std::vector<Device> devices(static_cast<size_t>(count));
    std::vector<pollfd> entries(static_cast<size_t>(count));
    // All sockets are made before the clock starts, so their cost is not part of the connect rate.
    for (int i = 0; i < count; ++i) {
        devices[static_cast<size_t>(i)].socket = udp_socket();
        if (devices[static_cast<size_t>(i)].socket < 0) {
            result.problems.push_back("no socket for device " + std::to_string(i) + ": " + strerror(errno));
            break;
        }
        entries[static_cast<size_t>(i)] = pollfd{devices[static_cast<size_t>(i)].socket, POLLIN, 0};
    }
    // Each device CONNECTs, then REGISTERs its own topic; at most `window` requests are outstanding.
    int next = 0, connected = 0, registered = 0, failed = 0, outstanding = 0;
    uint8_t buffer[2048];
    int64_t start = now_ns(), connect_end = 0, bound = start + (options.smoke ? 30 : 300) * 1000000000LL;
    while (result.problems.empty() && registered + failed < count && now_ns() < bound) {
        while (next < count && outstanding < window) {
            Device& d = devices[static_cast<size_t>(next)];
            send_to(d.socket, gateway, connect_datagram("mqtts-c-" + std::to_string(next)));
            d.state = 1;
            d.sent_at = now_ns();
            ++next;
            ++outstanding;
        }
        // Covers the devices that have already sent something; the others can't have an answer
        // yet.
        if (poll(entries.data(), static_cast<nfds_t>(next), 100) <= 0) {
            int64_t now = now_ns();
            for (int i = 0; i < next; ++i) { // a request lost on the way: asked again after a second
                Device& d = devices[static_cast<size_t>(i)];
                // Checked when a poll brought nothing. The state tells which request is missing,
                // and repeating it leaves outstanding unchanged because the device still holds its
                // place.
                if ((d.state == 1 || d.state == 3) && now - d.sent_at > 1000000000LL) {
                    d.sent_at = now;
                    send_to(d.socket, gateway, d.state == 1 ? connect_datagram("mqtts-c-" + std::to_string(i))
                                                            : datagram(REGISTER, u16(0) + u16(1) + "bench/c/" +
                                                                                     std::to_string(i)));
                }
            }
            continue;
        }
        for (int i = 0; i < next; ++i) {
            if (!(entries[static_cast<size_t>(i)].revents & POLLIN))
                continue;
            Device& d = devices[static_cast<size_t>(i)];
            const uint8_t* body = nullptr;
            size_t length = 0;
            int code = 0;
            // One datagram per device and pass; poll reports the socket again if more are waiting.
            uint8_t type = device_read(d, gateway, buffer, sizeof buffer, &body, &length, &code);
            // The state test drops the second answer that a repeated request can cause, which
            // would otherwise count the device twice.
            if (type == CONNACK && d.state == 1) {
                if (code != 0) {
                    ++failed;
                    --outstanding;
                    // Keeps the refused device out of the repeats above, which look for states 1
                    // and 3.
                    d.state = 5;
                    continue;
                }
                // The time for all connections stops here, while registrations still run. If a
                // device never connects, this isn't reached and the end of the loop is used
                // instead.
                if (++connected == count)
                    connect_end = now_ns();
                d.state = 3;
                d.sent_at = now_ns();
                send_to(d.socket, gateway, datagram(REGISTER, u16(0) + u16(1) + "bench/c/" + std::to_string(i)));
            } else if (type == REGACK && d.state == 3) {
                d.state = 4;
                ++registered;
                --outstanding;
            }
        }
    }
    double all = seconds_since(start);
    if (connect_end == 0)
        connect_end = now_ns();
    double connect_seconds = static_cast<double>(connect_end - start) / 1e9;
    long rss_after = rss_kb(options.pid);
    // The same trips again while the other devices' sessions are still open; their DISCONNECTs
    // come at the very end for this reason.
    std::vector<double> beside = round_trips(probe, gateway, trips);
    double connect_rate = connect_seconds > 0 ? connected / connect_seconds : 0;
    // A connection is a request and its answer, so the limit is measured as round trips, with the
    // same window of 200.
    double forward = forwarder_rate(options.smoke ? 2000 : 50000, window, 1, true);
    result.figure("connects_per_s", connect_rate);
    result.figure("connect_and_register_per_s", all > 0 ? registered / all : 0);
    result.figure("failures", failed + (count - registered));
    // The growth is in kB: 20 480 kB over 10 000 clients give 2097.15 bytes each. Without a first
    // reading or a registered device the figure is 0.
    result.figure("rss_bytes_per_client", rss_before > 0 && registered > 0
                                              ? static_cast<double>(rss_after - rss_before) * 1024.0 / registered
                                              : 0);
    result.figure("round_trip_alone_p50_ms", percentile(alone, 0.5));
    result.figure("round_trip_alone_p99_ms", percentile(alone, 0.99));
    result.figure("round_trip_beside_p50_ms", percentile(beside, 0.5));
    result.figure("round_trip_beside_p99_ms", percentile(beside, 0.99));
    result.figure("forwarder_round_trips_per_s", forward);
    result.figure("fraction_of_forwarder", forward > 0 ? connect_rate / forward : 0);
    if (registered < count)
        result.problems.push_back(std::to_string(count - registered) + " devices not connected and registered");
    if (static_cast<int>(beside.size()) < trips || static_cast<int>(alone.size()) < trips)
        result.problems.push_back("round trips of the probe device lost");
    for (Device& d : devices)
        if (d.socket >= 0) {
            send_to(d.socket, gateway, datagram(DISCONNECT, ""));
            close(d.socket);
        }
    send_to(probe.socket, gateway, datagram(DISCONNECT, ""));
    close(probe.socket);
}

// Puts a backslash before quotes and backslashes and drops control characters. The cast matters
// where char is signed: bytes of UTF-8 text would be negative and be dropped as well.
std::string json_text(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (static_cast<unsigned char>(c) >= 0x20)
            out += c;
    }
    return out + "\"";
}

// The name that tells cases apart in the results, such as "mqtts-publish q-1" or "mqtts-publish q1
// to q0". The connections scenario doesn't use the QoS, so its name has none.
std::string case_name(const Options& options)
{
    if (options.scenario == "mqtts-connections")
        return options.scenario;
    std::string name = options.scenario + " q" + (options.qos == 3 ? std::string("-1") : std::to_string(options.qos));
    if (options.subscriber_qos >= 0) // a subscription other than the default is named, so that results never mix
        name += " to q" + std::to_string(options.subscriber_qos);
    return name;
}

int write_result(const Options& options, const Result& result)
{
    char when[32];
    time_t clock = time(nullptr);
    // The trailing Z says UTC, hence gmtime and not the local time.
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", gmtime(&clock));
    std::string reasons, keys;
    for (const std::string& problem : result.problems)
        reasons += (reasons.empty() ? "" : "; ") + problem;
    for (const std::string& key : result.keys)
        keys += (keys.empty() ? "" : ",") + json_text(key);
    std::string line = "{\"time\":" + json_text(when) + ",\"broker\":\"quillmark\",\"case\":" +
                       json_text(case_name(options)) + ",\"scenario\":" + json_text(options.scenario) +
                       ",\"protocol\":\"MQTT-S\",\"qos\":" + std::to_string(options.qos == 3 ? -1 : options.qos) +
                       ",\"mode\":\"flat\",\"round\":" + std::to_string(options.round) +
                       ",\"smoke\":" + (options.smoke ? "true" : "false") +
                       ",\"valid\":" + (result.problems.empty() ? "true" : "false") + ",\"reason\":" +
                       json_text(reasons) + ",\"warnings\":\"\",\"summary_keys\":[" + keys + "]";
    for (const auto& field : result.fields)
        line += ",\"" + field.first + "\":" + field.second;
    line += "}\n";
    // The readable line goes to standard output in any case, the JSON line to the file or, without
    // one, to standard output as well.
    printf("%s r%d:", case_name(options).c_str(), options.round);
    for (const auto& field : result.fields)
        printf(" %s=%s", field.first.c_str(), field.second.c_str());
    printf(" [%s]\n", result.problems.empty() ? "valid" : reasons.c_str());
    // Opened for appending, so the rounds of several calls collect in one file, a JSON object per
    // line.
    FILE* file = options.json.empty() ? stdout : fopen(options.json.c_str(), "a");
    if (file == nullptr)
        return 1;
    fputs(line.c_str(), file);
    if (file != stdout)
        fclose(file);
    // An invalid run also gives 0: the exit code tells whether the result was written, and the
    // field "valid" tells whether it counts.
    return 0;
}

int command_run(int argc, char** argv)
{
    Options options;
    // Starts at 2, behind the program's name and "run".
    for (int i = 2; i < argc; ++i) {
        std::string name = argv[i];
        std::string value = (i + 1 < argc) ? argv[i + 1] : "";
        if (name == "--smoke") {
            options.smoke = true;
            continue;
        }
        // Steps over the value, which the flag --smoke doesn't have. A value missing at the end of
        // the line reads as empty, and atoi makes 0 of it.
        ++i;
        if (name == "--scenario")
            options.scenario = value;
        else if (name == "--qos")
            options.qos = atoi(value.c_str());
        else if (name == "--subscriber-qos")
            options.subscriber_qos = atoi(value.c_str());
        else if (name == "--port")
            options.port = atoi(value.c_str());
        else if (name == "--udp-port")
            options.udp_port = atoi(value.c_str());
        else if (name == "--pid")
            options.pid = atoi(value.c_str());
        else if (name == "--round")
            options.round = atoi(value.c_str());
        else if (name == "--json")
            options.json = value;
        else {
            fprintf(stderr, "mqtts_bench: unknown option %s\n", name.c_str());
            return 2;
        }
    }
    Result result;
    if (options.scenario == "mqtts-publish")
        scenario_publish(options, result);
    else if (options.scenario == "mqtts-fan-out")
        scenario_fan_out(options, result);
    else if (options.scenario == "mqtts-connections")
        scenario_connections(options, result);
    else {
        fprintf(stderr, "mqtts_bench: unknown scenario %s\n", options.scenario.c_str());
        return 2;
    }
    // Signal 0 sends nothing and only asks whether the process can be signalled. A pid of 0 is
    // left out, as kill would take it for the caller's own process group.
    if (options.pid > 0 && kill(options.pid, 0) != 0)
        result.problems.push_back("the broker process is gone");
    return write_result(options, result);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && strcmp(argv[1], "run") == 0)
        return command_run(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "forwarder") == 0) { // the limits alone: one way, fan-out, round trip
        // The three measurements run one after another, but C++ leaves open in which order the
        // arguments are evaluated. The figures still land in their places, as each belongs to its
        // position.
        printf("one way %.0f/s, to 100 %.0f/s, round trip %.0f/s\n", forwarder_rate(200000, WINDOW, 1, false),
               forwarder_rate(20000, 20, 100, false), forwarder_rate(50000, 200, 1, true));
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "free-udp-port") == 0) {
        int port = 0;
        int s = udp_socket(&port);
        printf("%d\n", port);
        // Closing gives the port back, so that another program can bind it. If no socket could be
        // made, 0 is printed and the exit code is 1.
        close(s);
        return s >= 0 ? 0 : 1;
    }
    fprintf(stderr, "usage: mqtts_bench run --scenario S --qos Q --port P --udp-port U --pid PID --round R "
                    "--json FILE [--smoke] | free-udp-port\n");
    return 2;
}
