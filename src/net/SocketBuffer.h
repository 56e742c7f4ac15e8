// Per-socket buffers for packets that arrive or leave in pieces: the header and body of a partial read, the gather
// list of a partial write, the output held for the socket being served. Knows bytes and sockets, not MQTT; only the
// socket layer drives it.
#pragma once
#include <sys/uio.h>

constexpr int MAX_WRITE_BUFFERS = 5;           // one packet is written from at most this many buffers
constexpr int FIXED_HEADER_SIZE = 5;         // the header byte and up to four remaining-length bytes
constexpr int DEFAULT_QUEUE_BUFFER = 1000;   // initial data buffer of the default queue
constexpr int QUEUE_GROWTH_STEP = 64 * 1024; // a body buffer grows by at least this much, and at most doubles
constexpr int READ_AHEAD_SIZE = 4096;        // one receive takes up to this many bytes of what a socket holds
constexpr int HELD_OUTPUT_SIZE = 4096;       // the most output held for the served socket before it is written

// One partial read.
struct SocketQueue {
    int socket;                           // 0 while the default queue is free
    int index;                            // replay position in fixed_header
    int headerlen;                        // bytes stored in fixed_header
    char fixed_header[FIXED_HEADER_SIZE];
    int buflen;                           // size recorded for buf
    int datalen;                          // body bytes received so far
    char* buf;                            // the body
};

// Bytes received ahead: one receive takes what the socket holds, and what lies beyond the packet being read waits
// here for the socket's next packets, in the order it arrived. A socket has a record only while bytes wait in it.
struct ReadAhead {
    int socket;
    int start; // the next byte to hand out
    int end;   // one past the last byte received
    int index; // position in the list of sockets with bytes waiting
    char data[READ_AHEAD_SIZE];
};

// One partial write: the packet's whole gather list and how much of it has left.
struct PendingWrite {
    int socket;
    int total;   // bytes in the packet
    int count;   // buffers, 2 to 5
    int written; // bytes already written
    iovec iovecs[MAX_WRITE_BUFFERS];
};

void SocketBuffer_initialize();
void SocketBuffer_terminate();
void SocketBuffer_newDefQ();
void SocketBuffer_freeDefQ();

// Reading. A header byte is stored the moment it arrives; an interrupted packet is parked under its socket and
// replayed from its first header byte on the next attempt.
int SocketBuffer_getQueuedChar(int socket, char* c); // 0 with a stored byte, -2 when the next byte must be received
void SocketBuffer_queueChar(int socket, char c);
void SocketBuffer_interrupted(int socket, int received);
// The body buffer of the socket's packet. *received is set to the body bytes already in it; the buffer can hold
// *capacity bytes (at most `bytes`). It grows as bytes arrive, never in one step to a length that the peer only
// announced: receive at most *capacity - *received now, and the rest on a later attempt.
char* SocketBuffer_getQueuedData(int socket, int bytes, int* received, int* capacity);
char* SocketBuffer_complete(int socket); // the whole body; valid until the next packet read starts
void SocketBuffer_cleanup(int socket); // the socket's partial read, bytes received ahead and pending write

// Read-ahead. Bytes are only received when none wait for the socket: SocketBuffer_aheadSpace gives the room to
// receive into (null when no record could be had), SocketBuffer_aheadReceived records how many came, and
// SocketBuffer_takeAhead hands them out in order. The socket layer counts a socket with bytes waiting as readable.
char* SocketBuffer_aheadSpace(int socket, int* room);
void SocketBuffer_aheadReceived(int socket, int count);
int SocketBuffer_takeAhead(int socket, char* destination, int count); // the number of bytes copied
int SocketBuffer_aheadSockets(const int** sockets);                  // the sockets with bytes waiting; their count
// A look at the next bytes received ahead without taking them: the number copied, at most count.
int SocketBuffer_peekAhead(int socket, char* destination, int count);

// Writing. A pending write owns buffers 0 and 1 of its list, and 3 when the list has five (see Socket_putdatas).
void SocketBuffer_pendingWrite(int socket, int count, iovec* iovecs, int total, int written);
PendingWrite* SocketBuffer_getWrite(int socket);
int SocketBuffer_writeComplete(int socket); // releases the record, not its buffers
PendingWrite* SocketBuffer_updateWrite(int socket, char* topic, char* payload);
void SocketBuffer_freeWriteBuffers(PendingWrite* pending); // the buffers the pending write owns
// For a writer that lent its buffers for the call only: the socket's pending write gets its own copies of the
// buffers it owns (0, 1, and 3 of five), or forgets those it has written completely. 0, or -1 when a copy could
// not be made (the heap has said so; the write then fails when it is continued).
int SocketBuffer_keepWriteBuffers(int socket);

// Held output: the small packets written to one socket in a pass, kept in one area and written with one send when
// the pass is over. One socket at a time; the area is wiped as it empties (it may have held a password).
// SocketBuffer_hold appends the packet's buffers and is true when they fitted (and no other socket holds);
// SocketBuffer_held gives the socket's held bytes and their count (0: none); SocketBuffer_releaseHeld empties it.
bool SocketBuffer_hold(int socket, const iovec* iovecs, int count, int total);
int SocketBuffer_held(int socket, char** bytes);
int SocketBuffer_heldSocket(); // 0 when nothing is held
void SocketBuffer_releaseHeld();
