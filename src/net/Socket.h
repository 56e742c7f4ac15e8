// Every TCP socket of the broker and the UDP sockets of MQTT-S listeners: listeners, accepted and outbound sockets,
// the wait for ready sockets handed out one per pass, and reads and writes that survive partial transfer. Knows no packets.
// The wait lives in SocketWait.cpp, the operations in Socket.cpp; both share the module state declared at the end.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include "net/SocketBuffer.h"
#include "util/LinkedList.h"

struct ClientRecord;

struct AdvertiseSetting {
    char* address;     // destination host and port, typically a multicast group
    int gateway_id;    // kept in one byte
    int interval;      // seconds, sent as the 16-bit duration of ADVERTISE
    int64_t last_sent; // 0 at start
};

struct ListenerRecord {
    int socket;              // -1 until opened
    sockaddr_in addr;        // filled when the listener is opened
    sockaddr_in6 addr6;
    int ipv6;
    int protocol;            // 0 MQTT (TCP), 1 MQTT-S (UDP)
    char* bind_address;      // null or "INADDR_ANY": every interface
    int port;                // 0 asks the system for a free port; the port it chose is stored back when bound
    LinkedList* connections; // socket numbers accepted on this listener
    int max_connections;     // -1: no limit
    char* mount_point;
    LinkedList* multicast_groups;
    AdvertiseSetting* advertise;
    int loopback;
};

constexpr int LISTENER_PROTOCOL_MQTT = 0;
constexpr int LISTENER_PROTOCOL_MQTTS = 1;
constexpr int DEFAULT_PORT = 1883;

// Results of the read and write operations, shared with the socket buffers and the packet codecs.
constexpr int SOCKET_ERROR = -1;       // socket error or end of stream
constexpr int SOCKET_INTERRUPTED = -2; // nothing more now without blocking: the state stays, resume after the next wait
constexpr int SOCKET_NOT_WRITTEN = -3; // nothing was written and nothing is pending

constexpr int NEW_SOCKET_TIMEOUT = 60; // seconds a new inbound socket has to send its CONNECT

// A set of socket numbers, one bit each, grown on demand up to the open-file limit. The waits do not use select(),
// so a set has no fixed size: every socket the process can open can be a member.
struct SocketSet {
    uint64_t* words; // null until the first member is added
    int capacity;    // sockets 0 .. capacity-1 fit without growing
};

// The sockets watched for reading, as a pollfd array (for the rare checks that must look at every socket) and the
// socket-to-entry map that keeps adding and removing a socket constant-time. Entries are in no particular order.
struct SocketPollList {
    pollfd* entries;
    int count;     // entries in use
    int size;      // entries allocated
    int* position; // position[socket]: index in entries, -1 when the socket is not watched
    int positions; // length of position
};

// What the socket layer keeps per socket number, so that no per-socket question needs a walk of a list.
struct SocketSlot {
    int64_t order;                // place in the rotation (clientsds is in increasing order); -1 when not in it
    LinkedListItem* rotation;     // the socket's item in clientsds
    LinkedListItem* fresh;        // its item in new_sockets, null once it sent CONNECT (or never had one)
    ListenerRecord* listener;     // the listener that accepted it, null for other sockets
    LinkedListItem* connection;   // its item in that listener's connections
    uint32_t events;              // what the readiness wait watches it for (EPOLLIN, and EPOLLOUT with a write pending)
    bool write_short;             // a write since the write check last found it writable did not go out whole
};

// Counts of Socket_getReadySocket calls since the last Socket_getStats, published under $SYS/broker/internal.
struct SocketStats {
    int more_work;
    int not_more_work;
    int timeout_zero;
    int timeout_non_zero;
};

// A socket that has not sent its MQTT CONNECT yet.
struct NewSocket {
    int socket;
    int64_t added; // seconds since the epoch
    int outbound;  // 1 when the broker opened the connection itself
};

// The module state, one instance. The heap dump writes it byte for byte (Socket_getState gives its address).
//
// The readiness wait is an epoll set over the master set, so a wait costs what is ready, not what is watched. A
// cycle is the sockets that the wait reported (or that hold bytes received ahead) and the outbound sockets whose
// connect is pending, in rotation order: exactly the sockets of clientsds that can be ready in that cycle, so that
// walking them hands out the same sockets in the same order as a walk of the whole rotation would.
struct SocketState {
    LinkedList* listeners;         // the broker's listener list, given to Socket_initialize
    SocketSet rset;                // sockets found readable by the current cycle's wait
    SocketPollList rset_saved;     // master set: every listener socket and every client socket
    int maxfdp1;                   // one more than the highest watched socket: bounds the scans of the sets
    LinkedList* clientsds;         // sockets served in rotation (accepted, outbound, MQTT-S listeners)
    int* cycle;                    // the sockets of the current cycle that can be ready, in rotation order
    int cycle_count;               // sockets in cycle
    int cycle_size;                // entries allocated
    int cur_clientsds;             // where the rotation continues in cycle; cycle_count when the cycle is over
    SocketSet pending_wset;        // sockets with a partial write pending
    LinkedList* connect_pending;   // outbound sockets whose non-blocking connect is in progress
    LinkedList* write_pending;     // the same sockets as pending_wset
    LinkedList* new_sockets;       // NewSocket records
    SocketSet pending_ready;       // sockets of pending_wset that the current cycle's wait found writable
    SocketSet wset;                // sockets found writable by the current cycle's write check
    int nfds;                      // read count: sockets reported by the cycle's wait
    int wcount;                    // write count: sockets reported writable by the cycle's write check
    SocketStats stats;
    int max_sockets;               // the open-file limit: the most sockets that can be watched
    int epoll_fd;                  // the readiness wait over rset_saved; -1 before Socket_outInitialize
    epoll_event* events;           // the wait's result area, grown when a wait fills it
    int events_size;
    pollfd* checks;                // the write check's entries for the cycle's candidates
    int checks_size;
    SocketSlot* slots;             // by socket number
    int slots_size;
    int64_t next_order;            // the order of the next socket to join the rotation
    LinkedList* completed_writes;  // sockets whose pending write finished since Socket_nextCompletedWrite last asked
    int64_t accepts_paused_until;  // monotonic milliseconds; 0 while the MQTT listeners are in the readiness wait
    int burst_socket;              // the socket served by the last pass, 0 for none
    int burst_passes;              // the passes it has had in a row
    bool burst_read;               // a datagram was read from it in the last pass
    int hold_socket;               // the socket handed out by the last pass: its small writes are held until the
                                   // pass is over (see Socket_putdatas), 0 for none
    bool hold_deliveries;          // the socket served is a datagram socket that read a datagram: the small writes
                                   // its passes make to one stream socket are held too, until the burst is over
};

// Start and end.
ListenerRecord* Socket_new_listener();
void Socket_free_listener(ListenerRecord* listener); // releases the record with its strings, lists and advertise setting
int Socket_initialize(LinkedList* listeners);
void Socket_outInitialize();
void Socket_terminate();
void Socket_outTerminate();
SocketState* Socket_getState();

// Listening and connecting.
int Socket_addServerSocket(ListenerRecord* listener);
int Socket_joinMulticastGroup(int socket, int ipv6, char* entry); // entry: group [blank interface]; cut in place
void Socket_acceptConnection(ListenerRecord* listener);
int Socket_addSocket(int socket, int outbound);
// 0 connected, EINPROGRESS or EWOULDBLOCK while the connect goes on (the socket is returned by Socket_getReadySocket
// when it has finished), -1 or another error number on failure. The address is an IP literal, IPv6 after a "[".
int Socket_new_type(const char* address, int port, ClientRecord* client, int type);
int Socket_new(const char* address, int port, ClientRecord* client);
int Socket_new_udp(ClientRecord* client, int ipv6); // an unbound, unregistered UDP socket into client->socket
int Socket_setnonblocking(int socket);
// Holds a TCP socket's small writes back to be sent together (on), or sends what is held at once (off). 0 on
// success, -1 when the socket refuses (not TCP, or closed); nothing is logged, nothing written is lost either way.
int Socket_setCorked(int socket, int on);
// The outcome of a finished non-blocking connect: 0 with *error set (0 when the connection stands, else the error
// number), or -1 when the socket could not be asked.
int Socket_pendingError(int socket, int* error);

// Serving. Socket_getReadySocket gives one socket that is ready to be read and answered, 0 when none, -1 when the
// wait failed (errno still holds that failure); it first writes the output held by the pass before. A null
// time-out means 1 second. A datagram socket whose last pass read a datagram is given again (a few passes in a
// row) before the rotation moves on.
int Socket_getReadySocket(int more_work, timeval* timeout);
int Socket_isReady(int socket, SocketSet* read_set, SocketSet* write_set);
int Socket_continueWrites(SocketSet* writable);
int Socket_continueWrite(int socket);
// The 60-second rule for sockets that never sent CONNECT, judged against `now` (seconds since the epoch) so that
// callers and tests choose the clock: inbound sockets are closed, outbound ones only forgotten.
void Socket_checkNew(int64_t now);
NewSocket* Socket_findNew(int socket);
int Socket_removeNew(int socket);
SocketStats Socket_getStats(); // and resets the counters

// Reading and writing. Lengths are packet lengths (at most the MQTT limit of 268435455), hence int.
int Socket_getch(int socket, char* c);
// The body of the packet being read: a buffer holding *actual_len bytes, complete when that equals `bytes`; null when
// the socket failed or closed, or `bytes` is beyond the broker's max_packet_size. The buffer stays valid until the
// next packet read starts.
char* Socket_getdata(int socket, int bytes, int* actual_len);
// One packet as a gather write of buf0 and `count` further buffers (at most MAX_WRITE_BUFFERS in all): 0 written,
// -1 socket error, -2 partly written (the pending write now owns buffers 0 and 1, and 3 when there are five),
// -3 nothing written or a write already pending. The packets of the socket being served are held (copied) while
// they fit in HELD_OUTPUT_SIZE and leave together, with one send, before the next wait, when the socket is closed,
// or in front of a packet that does not fit; 0 then means the socket layer owns the bytes: what the socket does
// not take at once becomes its pending write, and a failed send shuts the socket down, so that its next read
// reports the failure.
int Socket_putdatas(int socket, char* buf0, int buf0len, int count, char** buffers, int* buflens);
// Socket_putdatas for a writer that lends its buffers for the call only: on -2 the pending write keeps copies of
// the buffers it owns (buf0, buffers[0], and buffers[2] of four), and the writer keeps and releases its own; the
// other buffers (a PUBLISH's topic and payload) are only pointed to and must outlive the write. -1 as well when
// a copy could not be made.
int Socket_putdatasLent(int socket, char* buf0, int buf0len, int count, char** buffers, int* buflens);
int Socket_writev(int socket, iovec* iovecs, int count, unsigned long* bytes);
int Socket_noPendingWrites(int socket);
// A socket whose pending write has finished (or failed) since the last call, each once; 0 when there is none. The
// protocol layer moves the queue of that socket's client on, which waited for the write.
int Socket_nextCompletedWrite();
// The monotonic clock in milliseconds, for the intervals of the loop.
int64_t Socket_monotonicMs();

// Datagrams (MQTT-S). One datagram into buffer, at most size bytes, with the sender's address in *from: its
// length, or -1 with errno set (EMSGSIZE for a datagram larger than the buffer, which is dropped).
int Socket_receiveDatagram(int socket, char* buffer, int size, sockaddr_in6* from);
// One datagram to the address text "host:port" (an IPv6 host in brackets): 0 sent, -1 when the host does not
// convert ("inet_pton", nothing is sent) or the send failed ("sendto"), each reported. The text is left unchanged.
// While the socket is the served datagram socket of a burst (it has read a datagram), a small datagram is held
// instead (0) and leaves with the others of the burst, in order, in one send when the burst ends, the socket is
// closed or the socket layer ends; a send failure then is reported with the same "sendto" line.
int Socket_sendDatagram(int socket, const char* address, const char* buffer, int length);

// Closing and errors.
void Socket_close(int socket);
int Socket_close_only(int socket);
int Socket_error(const char* operation, int socket);

// Addresses. The texts live in static buffers, overwritten by the next call.
ListenerRecord* Socket_getParentListener(int socket);
char* Socket_getpeer(int socket);
char* Socket_getaddrname(sockaddr* address, int socket);
int Socket_stringToAddress(int family, const char* text, void* destination);
char* Socket_gethostname();

// Between the module's two files, the wait (SocketWait.cpp) and the operations (Socket.cpp); no other module uses
// these. Socket sets, slots and the readiness registration are container internals: no stack-trace entries.
extern SocketState socket_state;
// The output held by the last pass, written with one send (what the socket does not take becomes its pending write),
// and the datagrams held by the burst, with one sendmmsg.
void Socket_flushHeld();
void SocketSet_add(SocketSet* set, int socket);
void SocketSet_remove(SocketSet* set, int socket);
bool SocketSet_contains(const SocketSet* set, int socket);
void SocketSet_clear(SocketSet* set, int maxfdp1);
bool SocketPollList_contains(const SocketPollList* list, int socket);
SocketSlot* Socket_existingSlot(int socket);
bool Socket_inRotation(int socket);
bool Socket_listed(LinkedList* list, int socket);
bool Socket_growArea(void** area, int* size, int count, size_t entry);
bool Socket_growEvents(int count);
void Socket_setEvents(int socket, SocketSlot* slot, uint32_t events);
void Socket_watchWrites(int socket, bool on);
void Socket_noteCompletedWrite(int socket);
void Socket_setListenerEvents(uint32_t events);
void Socket_resumeAccepts();
