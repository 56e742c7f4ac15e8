// Checks the shipped message catalogue: its count and line rules, and that every text's printf conversions take
// exactly the arguments its message receives. Reads the file with its own parser, not through the Messages module.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int CATALOGUE_MESSAGE_COUNT = 107; // the loader takes exactly this many message lines
constexpr int CATALOGUE_LINE_MAX = 119;      // the loader reads at most this many characters at a time
constexpr int CATALOGUE_HIGHEST_NUMBER = 303;

// The arguments each message receives, one letter per argument in order: 's' a text, 'd' an int.
// `logged` is false for the spare lines that only make up the count.
struct MessageArguments {
    int number;
    const char* arguments;
    bool logged;
};

constexpr MessageArguments EXPECTED_ARGUMENTS[] = {
    {0, "s", true},     // file name: configuration, password or access-rule file that does not open
    {1, "sd", true},    // keyword, line number: keyword without a value
    {2, "s", true},     // direction value of a bridge "topic" line
    {4, "sd", true},    // value, line number: boolean neither true nor false
    {5, "ss", true},    // keyword, value: string and boolean settings
    {6, "ss", true},    // item, keyword: list items; connection name and "connections"
    {7, "ss", true},    // keyword, value as written in the file: integer settings
    {8, "sd", true},    // keyword, line number: unknown keyword
    {9, "sss", true},   // label, file name, label: persistence or trace file not created for writing
    {10, "sss", true},  // label, file name, label: persistence file not opened for reading
    {11, "ss", true},   // label, file name: persistence file being read
    {12, "ss", true},   // topic, client identifier: publication to a wildcard topic
    {13, "s", true},    // FFDC report file name: replaces the text of an error line
    {14, "d", true},    // port: MQTT listener open
    {15, "d", true},    // port: listener that could not be started
    {16, "", true},     // MQTT protocol shutting down
    {17, "s", true},    // client identifier: session closed at shutdown
    {18, "sds", true},  // client identifier, socket, peer address: connection failure
    {19, "sds", true},  // client identifier, socket, peer address: malformed packet
    {20, "ds", true},   // socket, peer address or "unknown": connection failure without a client
    {21, "ds", true},   // socket, peer address: malformed packet without a client
    {22, "", true},     // not logged at the catalogue levels; kept without arguments
    {23, "dss", true},  // socket, peer address, packet name: packet before connecting
    {24, "ds", true},   // keep-alive interval, client identifier: keep-alive expired
    {25, "", true},     // acl_file without password_file
    {28, "sdd", true},  // client identifier, socket, message id: PUBLISH re-sent
    {29, "sd", true},   // client identifier, socket: re-send failed
    {30, "sd", true},   // client identifier, message id: PUBREL re-sent
    {31, "s", true},    // client identifier: not authorised
    {32, "sd", true},   // protocol name, version: protocol not supported
    {33, "dss", true},  // port, client identifier, peer address: client connected
    {34, "ss", true},   // client identifier, peer address: identifier taken over
    {38, "s", true},    // client identifier: client disconnected
    {39, "d", true},    // line number: password-file line without a password
    {40, "sd", true},   // user name, line number: access-rule user unknown
    {41, "d", true},    // line number: bad access-rule line
    {42, "d", true},    // seconds since start
    {43, "q", true},    // publications received (64-bit)
    {44, "q", true},    // publications sent (64-bit)
    {45, "sd", true},   // client identifier, discarded count: queue full
    {46, "", true},     // broker stopping
    {47, "", true},     // broker stopped
    {48, "", true},     // FFDC switched off; also printed as it stands from the signal handler
    {50, "ssd", true},  // packet name, client identifier, message id: unknown message id
    {51, "ssdd", true}, // packet name, client identifier, message id, QoS: acknowledgement of another QoS
    {52, "ssd", true},  // packet name, client identifier, message id: QoS 2 step out of order
    {55, "d", true},    // largest heap size in bytes
    {56, "ss", true},   // connection name, client identifier: identifier in use by another connection
    {57, "s", true},    // connection name: deleted
    {58, "s", true},    // connection name: not in the list when deleted
    {59, "s", true},    // connection name: no such connection
    {60, "s", true},    // connection name: stopping on command
    {61, "s", true},    // connection name: not running, cannot stop
    {62, "s", true},    // connection name: stopped
    {63, "s", true},    // connection name: lazy connection idle
    {64, "ds", true},   // queued count, client identifier: queued messages released with the record
    {65, "s", true},    // topic filter: clearing "$SYS/" retained messages refused
    {66, "s", true},    // topic: retained record not restored
    {67, "s", true},    // bind address that does not convert
    {68, "s", true},    // command file name
    {71, "s", true},    // client identifier: PINGRESP from a client that is not outbound
    {75, "dssd", true}, // error number, error text, operation, socket: socket call failed
    {77, "", true},     // listener socket not created
    {78, "d", true},    // port: bind failed
    {79, "d", true},    // port: listen failed
    {92, "s", true},    // address that does not convert
    {99, "ss", true},   // connection name, address: immediate retry with the standard protocol version
    {100, "d", true},   // autosave_interval: save after that many changes
    {101, "d", true},   // autosave_interval: save after that many seconds
    {104, "", true},    // save on the hang-up signal
    {105, "", true},    // hang-up signal, nothing to save
    {123, "s", true},   // connection name: secondary client created
    {124, "s", true},   // connection name: primary client created
    {125, "", true},    // bridge client not created
    {127, "ss", true},  // connection name, address: reconnection attempt
    {128, "s", true},   // connection name: connection attempt timed out
    {129, "", true},    // socket error of a bridge connection not readable
    {130, "ssd", true}, // client identifier, address, error: bridge connection failed
    {132, "ds", true},  // return code, client identifier: CONNACK refused
    {133, "ss", true},  // connection name, address: bridge connected
    {134, "s", true},   // address: primary connected, secondary closed
    {135, "ss", true},  // topic, connection name: inbound publication matches no pattern
    {136, "ss", true},  // topic, connection name: outbound publication matches no pattern
    {139, "", true},    // label of the retained-message files, inserted as a text argument
    {140, "", true},    // label of the subscription files, inserted as a text argument
    {141, "sdd", true}, // client identifier, max_connections, port: listener full
    {142, "s", true},   // connection name: bridge connection without an address
    {143, "ds", true},  // keep-alive interval, client identifier: PINGRESP not received
    {144, "s", true},   // connection name: defined twice
    {145, "sd", true},  // client identifier, percentage: queue 80 % full
    {146, "sd", true},  // client identifier, percentage: queue back below 80 %
    {147, "", true},    // retained messages not written
    {148, "", true},    // subscriptions not written
    {149, "ss", true},  // client identifier, topic: publish not permitted
    {150, "ss", true},  // client identifier, topic: subscribe not permitted
    {151, "s", true},   // topic: bad read or read-write rule
    {152, "sd", true},  // value, line number: bad value of a named setting
    {153, "sss", true}, // topic, client identifier, client address: invalid subscription topic
    {154, "s", false},  // spare notice
    {155, "s", false},  // spare notice; logged with its own text (publication too large for MQTT-S)
    {156, "s", false},  // spare notice
    {157, "s", false},  // spare notice
    {158, "s", false},  // spare notice
    {300, "d", true},   // port: MQTT-S listener open
    {301, "", true},    // MQTT-S protocol shutting down
    {302, "s", true},   // interface text that reads as index 0
    {303, "ss", true},  // group, interface: joining a multicast group
};

// Texts used as they stand rather than as formats: printed from the signal handler, or inserted as an argument.
constexpr int PLAIN_TEXT_MESSAGES[] = {48, 139, 140};

// The argument each printf conversion reads, one letter per argument: 'd' int (also %c and the h and hh forms),
// 'l' long, 'q' long long, 'z' size_t, 'j' intmax_t, 't' ptrdiff_t, 'f' double, 'F' long double, 's' char
// string, 'S' wide string, 'C' wide char, 'p' pointer, 'n' the forbidden store through a pointer, '?' anything
// this reader does not accept (a positional argument, an unknown conversion, a '%' at the very end).
std::string Catalogue_conversions(const std::string& text) {
    std::string arguments;
    size_t at = 0;
    while ((at = text.find('%', at)) != std::string::npos) {
        ++at;
        if (at < text.size() && text[at] == '%') {
            ++at;
            continue;
        }
        while (at < text.size() && std::strchr("-+ #0'", text[at]) != nullptr)
            ++at;
        if (at < text.size() && text[at] == '*') {
            arguments += 'd';
            ++at;
        } else {
            while (at < text.size() && text[at] >= '0' && text[at] <= '9')
                ++at;
        }
        if (at < text.size() && text[at] == '.') {
            ++at;
            if (at < text.size() && text[at] == '*') {
                arguments += 'd';
                ++at;
            } else {
                while (at < text.size() && text[at] >= '0' && text[at] <= '9')
                    ++at;
            }
        }
        std::string length;
        while (at < text.size() && std::strchr("hlLqjzt", text[at]) != nullptr)
            length += text[at++];
        if (at >= text.size()) {
            arguments += '?';
            break;
        }
        const char conversion = text[at++];
        char argument = '?';
        if (conversion == 'n') {
            argument = 'n';
        } else if (std::strchr("diouxXc", conversion) != nullptr) {
            if (length.empty() || length == "h" || length == "hh")
                argument = 'd';
            else if (length == "l")
                argument = conversion == 'c' ? 'C' : 'l';
            else if (length == "ll" || length == "q")
                argument = 'q';
            else if (length == "z" || length == "j" || length == "t")
                argument = length[0];
        } else if (conversion == 's') {
            if (length.empty())
                argument = 's';
            else if (length == "l")
                argument = 'S';
        } else if (conversion == 'p') {
            if (length.empty())
                argument = 'p';
        } else if (std::strchr("eEfFgGaA", conversion) != nullptr) {
            if (length.empty() || length == "l")
                argument = 'f';
            else if (length == "L")
                argument = 'F';
        }
        arguments += argument;
    }
    return arguments;
}

struct CatalogueMessage {
    int line; // line number in the file, from 1
    int number;
    std::string text;
};

struct Catalogue {
    std::string error; // empty when the file was read
    std::vector<std::string> lines;
    std::vector<CatalogueMessage> messages;
    std::vector<int> malformed; // line numbers of lines that are neither comments, blank, nor "number=text"
};

bool Catalogue_isMessageLine(const std::string& line) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0)
        return false;
    for (size_t i = 0; i < equals; ++i)
        if (line[i] < '0' || line[i] > '9')
            return false;
    return true;
}

Catalogue Catalogue_read() {
    Catalogue catalogue;
    const char* source = std::getenv("QUILLMARK_SOURCE_DIR");
    if (source == nullptr) {
        catalogue.error = "QUILLMARK_SOURCE_DIR is not set (run the test through ctest)";
        return catalogue;
    }
    const std::string path = std::string(source) + "/messages/Messages.1.3.0.2";
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        catalogue.error = "cannot open " + path;
        return catalogue;
    }
    std::stringstream content;
    content << file.rdbuf();
    std::string line;
    int number = 0;
    while (std::getline(content, line)) {
        ++number;
        catalogue.lines.push_back(line);
        if (line.empty() || line[0] == '#')
            continue;
        if (!Catalogue_isMessageLine(line)) {
            catalogue.malformed.push_back(number);
            continue;
        }
        const size_t equals = line.find('=');
        catalogue.messages.push_back({number, std::atoi(line.c_str()), line.substr(equals + 1)});
    }
    return catalogue;
}

class CatalogueFile : public ::testing::Test {
protected:
    static const Catalogue& catalogue() {
        static const Catalogue read = Catalogue_read();
        return read;
    }

    void SetUp() override { ASSERT_EQ(catalogue().error, ""); }

    static std::map<int, const MessageArguments*> expected() {
        std::map<int, const MessageArguments*> table;
        for (const MessageArguments& entry : EXPECTED_ARGUMENTS)
            table[entry.number] = &entry;
        return table;
    }

    static const CatalogueMessage* find(int number) {
        for (const CatalogueMessage& message : catalogue().messages)
            if (message.number == number)
                return &message;
        return nullptr;
    }
};

TEST_F(CatalogueFile, HoldsExactlyTheMessageCountTheLoaderTakesAndNothingElse) {
    EXPECT_EQ(static_cast<int>(catalogue().messages.size()), CATALOGUE_MESSAGE_COUNT);
    // A line the loader would skip without a word hides a text that was meant to be there.
    for (int line : catalogue().malformed)
        ADD_FAILURE() << "line " << line << " is neither a comment nor number=text: " << catalogue().lines[line - 1];
    for (const CatalogueMessage& message : catalogue().messages)
        EXPECT_FALSE(message.text.empty()) << "message " << message.number << " has an empty text";
}

TEST_F(CatalogueFile, KeepsEveryLineWithinTheLengthTheLoaderReadsAtOnce) {
    // A longer line, comments included, is read in pieces and each piece is taken as a line of its own.
    for (size_t i = 0; i < catalogue().lines.size(); ++i) {
        const std::string& line = catalogue().lines[i];
        EXPECT_LE(static_cast<int>(line.size()), CATALOGUE_LINE_MAX) << "line " << i + 1 << ": " << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << "line " << i + 1 << " has a carriage return";
    }
}

TEST_F(CatalogueFile, GivesEachNumberOnceWithinTheCatalogueRange) {
    std::set<int> seen;
    for (const CatalogueMessage& message : catalogue().messages) {
        EXPECT_GE(message.number, 0) << "line " << message.line;
        EXPECT_LE(message.number, CATALOGUE_HIGHEST_NUMBER) << "line " << message.line;
        EXPECT_TRUE(seen.insert(message.number).second)
            << "message " << message.number << " again on line " << message.line;
    }
}

TEST_F(CatalogueFile, HasATextForEveryNumberTheBrokerLogsWithoutAFormat) {
    for (const MessageArguments& entry : EXPECTED_ARGUMENTS) {
        if (entry.logged) {
            EXPECT_NE(find(entry.number), nullptr) << "message " << entry.number << " has no text";
        }
    }
}

TEST_F(CatalogueFile, TextConversionsTakeExactlyTheArgumentsOfTheirMessage) {
    const std::map<int, const MessageArguments*> table = expected();
    for (const CatalogueMessage& message : catalogue().messages) {
        const auto entry = table.find(message.number);
        if (entry == table.end()) {
            ADD_FAILURE() << "message " << message.number << " has no documented arguments";
            continue;
        }
        const std::string conversions = Catalogue_conversions(message.text);
        EXPECT_EQ(conversions.find_first_of("n?"), std::string::npos)
            << "message " << message.number << " holds a forbidden or unreadable conversion: " << message.text;
        EXPECT_EQ(conversions, entry->second->arguments)
            << "message " << message.number << ": " << message.text;
    }
}

TEST_F(CatalogueFile, TextsUsedAsTheyStandHoldNoPercentSign) {
    for (int number : PLAIN_TEXT_MESSAGES) {
        const CatalogueMessage* message = find(number);
        ASSERT_NE(message, nullptr) << "message " << number;
        EXPECT_EQ(message->text.find('%'), std::string::npos) << "message " << number << ": " << message->text;
    }
}

TEST(CatalogueConversions, ReadEachConversionAsTheArgumentItTakes) {
    struct Case {
        const char* text;
        const char* arguments;
    };
    const Case cases[] = {
        {"no conversion at all", ""},
        {"100%% sure, %d%% full", "d"},
        {"%s and %.10s and %-20s", "sss"},
        {"%d %i %u %x %X %o %c %hd %hhu %05d %+d", "ddddddddddd"},
        {"%ld %lu %lld %zu %jd %td", "llqzjt"},
        {"%f %.3e %g %Lf", "fffF"},
        {"%*d %.*s", "ddds"},
        {"%p %ls %lc", "pSC"},
        {"wrote %n bytes", "n"},
        {"%1$s", "?"},
        {"%y", "?"},
        {"trailing %", "?"},
        {"%Ls", "?"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Catalogue_conversions(c.text), c.arguments) << c.text;
}

} // namespace
