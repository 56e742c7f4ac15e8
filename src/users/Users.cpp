// Users, their passwords and the per-user and default topic access rules, with the decisions made on them.
// The reading of the password and access-rule files lives in Persistence.
#include "users/Users.h"

#include <cstdio>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "broker/Clients.h"
#include "log/Log.h"
#include "subs/Topics.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

// The broker state whose users and default rules this module keeps.
static BrokerState* users_state = nullptr;
// Rules of "pattern" lines. They belong to no user: as the access-rule files written for other brokers expect,
// each applies to every client, wherever it stands in the file, once substituted for that client.
static LinkedList* pattern_rules = nullptr;

// The key of the verified-password digests: random, made on first need and kept while the users list lives
// (USERS_KEY_BYTES), so no digest outlives the password file it was made for.
static unsigned char* digest_key = nullptr;
static bool digest_key_failed = false; // no random bytes: every password is checked in full, said once
constexpr size_t USERS_KEY_BYTES = 32;

// The entry an unknown user name is checked against, and the number of users it was shaped after.
static char* standin_entry = nullptr;
static int standin_users = -1;

// Wipes and releases a block that held a secret.
static void Users_freeSecret(unsigned char** block, size_t size)
{
    if (*block != nullptr) {
        OPENSSL_cleanse(*block, size);
        HEAP_FREE(*block);
        *block = nullptr;
    }
}

void Users_initialize(BrokerState* state)
{
    FUNC_ENTRY;
    users_state = state;
    state->default_rules = LinkedList_create();
    if (pattern_rules != nullptr)
        Users_free_acl(pattern_rules);
    pattern_rules = LinkedList_create();
    FUNC_EXIT;
}

void Users_free_acl(LinkedList* rules)
{
    FUNC_ENTRY;
    LinkedListItem* item = nullptr;
    while (LinkedList_next(rules, &item)) {
        auto* rule = static_cast<AccessRule*>(item->content);
        if (rule->topic != nullptr)
            HEAP_FREE(rule->topic);
    }
    LinkedList_free(rules); // and the rule records themselves
    FUNC_EXIT;
}

void Users_free_list()
{
    FUNC_ENTRY;
    if (users_state != nullptr) {
        if (users_state->users != nullptr) {
            LinkedListItem* item = nullptr;
            while (LinkedList_next(users_state->users, &item)) {
                auto* user = static_cast<User*>(item->content);
                if (user->username != nullptr)
                    HEAP_FREE(user->username);
                if (user->password != nullptr)
                    HEAP_FREE(user->password);
                if (user->rules != nullptr)
                    Users_free_acl(user->rules);
                Users_freeSecret(&user->verified, USERS_DIGEST_BYTES);
            }
            LinkedList_free(users_state->users); // and the User records themselves
            users_state->users = nullptr;
        }
        if (users_state->default_rules != nullptr) {
            Users_free_acl(users_state->default_rules);
            users_state->default_rules = nullptr;
        }
    }
    if (pattern_rules != nullptr) {
        Users_free_acl(pattern_rules);
        pattern_rules = nullptr;
    }
    Users_freeSecret(&digest_key, USERS_KEY_BYTES);
    digest_key_failed = false;
    if (standin_entry != nullptr) {
        HEAP_FREE(standin_entry);
        standin_entry = nullptr;
    }
    standin_users = -1;
    FUNC_EXIT;
}

/* ---------------------------------------------------------------------------------------------------------------
 * Users and rules
 * ------------------------------------------------------------------------------------------------------------- */

void Users_add_user(const char* username, const char* password)
{
    FUNC_ENTRY;
    if (users_state->users == nullptr)
        users_state->users = LinkedList_create();
    auto* user = static_cast<User*>(HEAP_ALLOC(sizeof(User)));
    user->username = HEAP_STRDUP(username);
    user->password = HEAP_STRDUP_SECRET(password); // wiped when released, hidden from dumps
    user->rules = LinkedList_create();
    user->verified = nullptr;
    LinkedList_append(users_state->users, user, static_cast<int>(sizeof(User)));
    FUNC_EXIT;
}

User* Users_get_user(const char* username)
{
    FUNC_ENTRY;
    User* found = nullptr;
    LinkedListItem* item = nullptr;
    while (found == nullptr && users_state != nullptr && users_state->users != nullptr &&
           LinkedList_next(users_state->users, &item)) {
        auto* user = static_cast<User*>(item->content);
        if (strcmp(user->username, username) == 0)
            found = user; // the first entry of a name wins every lookup
    }
    FUNC_EXIT;
    return found;
}

AccessRule* Users_create_rule(const char* topic, int access)
{
    FUNC_ENTRY;
    auto* rule = static_cast<AccessRule*>(HEAP_ALLOC(sizeof(AccessRule)));
    rule->topic = HEAP_STRDUP(topic);
    rule->access = access;
    FUNC_EXIT;
    return rule;
}

void Users_add_rule(User* user, const char* topic, int access)
{
    FUNC_ENTRY;
    LinkedList_append(user->rules, Users_create_rule(topic, access), static_cast<int>(sizeof(AccessRule)));
    FUNC_EXIT;
}

void Users_add_default_rule(const char* topic, int access)
{
    FUNC_ENTRY;
    LinkedList_append(users_state->default_rules, Users_create_rule(topic, access),
                      static_cast<int>(sizeof(AccessRule)));
    FUNC_EXIT;
}

void Users_add_pattern_rule(const char* topic, int access)
{
    FUNC_ENTRY;
    if (pattern_rules == nullptr)
        pattern_rules = LinkedList_create();
    LinkedList_append(pattern_rules, Users_create_rule(topic, access), static_cast<int>(sizeof(AccessRule)));
    FUNC_EXIT;
}

LinkedList* Users_pattern_rules()
{
    return pattern_rules;
}

/* ---------------------------------------------------------------------------------------------------------------
 * Stored passwords
 * ------------------------------------------------------------------------------------------------------------- */

namespace {

constexpr char HASH_MARK = '$';
constexpr size_t HASH_BYTES = 64;      // a SHA-512 digest, and the PBKDF2 key length
constexpr size_t MAX_SALT_BYTES = 128; // far beyond the 12 bytes that password tools write
constexpr size_t NEW_SALT_BYTES = 12;

// A stored hash taken apart. Only the plain form keeps nothing here: its text is the password itself.
struct PasswordHash {
    long iterations;
    unsigned char salt[MAX_SALT_BYTES];
    size_t salt_length;
    unsigned char hash[HASH_BYTES];
};

int Users_base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Standard base64 of `length` characters into at most `capacity` bytes. The '=' padding may complete the last
// group or be left out; anything else (other characters, padding inside, a lone last character, an empty text,
// too many bytes) is refused with -1.
int Users_decodeBase64(const char* text, size_t length, unsigned char* out, size_t capacity, size_t* decoded)
{
    FUNC_ENTRY;
    int rc = 0;
    size_t padding = 0;
    while (padding < 2 && length > padding && text[length - 1 - padding] == '=')
        ++padding;
    size_t body = length - padding;
    size_t tail = body % 4;
    size_t bytes = body / 4 * 3 + (tail == 0 ? 0 : tail - 1);
    if (body == 0 || tail == 1 || (padding > 0 && tail + padding != 4) || bytes > capacity)
        rc = -1;
    unsigned int bits = 0;
    int held = 0;
    size_t written = 0;
    for (size_t i = 0; rc == 0 && i < body; ++i) {
        int value = Users_base64Value(text[i]);
        if (value < 0) {
            rc = -1;
            break;
        }
        bits = (bits << 6) | static_cast<unsigned int>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out[written++] = static_cast<unsigned char>(bits >> held);
            bits &= (1u << held) - 1;
        }
    }
    *decoded = written;
    FUNC_EXIT_RC(rc);
    return rc;
}

// A run of decimal digits as a number within the accepted iteration counts, else -1.
long Users_iterations(const char* text, size_t length)
{
    constexpr size_t MAX_DIGITS = 8; // enough for the largest accepted count, and no overflow
    long value = 0;
    if (length == 0 || length > MAX_DIGITS)
        return -1;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return (value < PASSWORD_MIN_ITERATIONS || value > PASSWORD_MAX_ITERATIONS) ? -1 : value;
}

// The kind between the first two '$' of a stored password, when it looks like a hash: "$" letters or digits "$".
// Returns the kind's length, 0 when the text is not hash-like (a plain password).
size_t Users_hashKind(const char* stored)
{
    size_t length = 0;
    if (stored[0] == HASH_MARK) {
        length = strspn(stored + 1, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
        if (length == 0 || stored[1 + length] != HASH_MARK)
            length = 0;
    }
    return length;
}

PasswordForm Users_parsePassword(const char* stored, PasswordHash* parsed, const char** problem)
{
    FUNC_ENTRY;
    PasswordForm form = PASSWORD_PLAIN;
    const char* why = nullptr;
    size_t kind = Users_hashKind(stored);
    const char* fields = (kind == 0) ? stored : stored + kind + 2; // past "$kind$"
    parsed->iterations = 0;
    if (kind == 0)
        form = PASSWORD_PLAIN;
    else if (kind == 1 && stored[1] == '6')
        form = PASSWORD_SHA512;
    else if (kind == 1 && stored[1] == '7') {
        form = PASSWORD_PBKDF2;
        size_t digits = strcspn(fields, "$");
        parsed->iterations = Users_iterations(fields, digits);
        if (parsed->iterations < 0 || fields[digits] != HASH_MARK)
            why = "its iteration count is not a number from 1 to 10000000";
        else
            fields += digits + 1;
    } else
        why = "it is a hash of a kind this broker does not know";

    if (form != PASSWORD_PLAIN && why == nullptr) {
        size_t salt = strcspn(fields, "$");
        const char* hash = fields + salt + 1;
        size_t hash_length = 0;
        if (fields[salt] != HASH_MARK ||
            Users_decodeBase64(fields, salt, parsed->salt, sizeof parsed->salt, &parsed->salt_length) != 0)
            why = "its salt is not valid base64";
        else if (strchr(hash, HASH_MARK) != nullptr ||
                 Users_decodeBase64(hash, strlen(hash), parsed->hash, sizeof parsed->hash, &hash_length) != 0 ||
                 hash_length != HASH_BYTES)
            why = "its hash is not 64 bytes of valid base64";
    }
    if (why != nullptr) {
        form = PASSWORD_MALFORMED;
        if (problem != nullptr)
            *problem = why;
    }
    int rc = form;
    FUNC_EXIT_RC(rc);
    return form;
}

// The computed value against the expected one, in a time that does not depend on where they differ.
int Users_sameBytes(const unsigned char* computed, const unsigned char* expected, size_t length)
{
    return CRYPTO_memcmp(computed, expected, length) == 0;
}

// 1 when the given password is the stored one, else 0.
int Users_checkPassword(const char* stored, const char* given)
{
    FUNC_ENTRY;
    int rc = 0;
    PasswordHash parsed;
    unsigned char computed[HASH_BYTES];
    unsigned char expected[HASH_BYTES];
    size_t given_length = strlen(given);
    switch (Users_parsePassword(stored, &parsed, nullptr)) {
    case PASSWORD_PLAIN:
        // Equal digests for equal texts: the comparison then takes the same time whatever the lengths.
        if (EVP_Digest(given, given_length, computed, nullptr, EVP_sha512(), nullptr) == 1 &&
            EVP_Digest(stored, strlen(stored), expected, nullptr, EVP_sha512(), nullptr) == 1)
            rc = Users_sameBytes(computed, expected, HASH_BYTES);
        break;
    case PASSWORD_SHA512: {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        if (context != nullptr && EVP_DigestInit_ex(context, EVP_sha512(), nullptr) == 1 &&
            EVP_DigestUpdate(context, given, given_length) == 1 &&
            EVP_DigestUpdate(context, parsed.salt, parsed.salt_length) == 1 &&
            EVP_DigestFinal_ex(context, computed, nullptr) == 1)
            rc = Users_sameBytes(computed, parsed.hash, HASH_BYTES);
        EVP_MD_CTX_free(context);
        break;
    }
    case PASSWORD_PBKDF2:
        if (PKCS5_PBKDF2_HMAC(given, static_cast<int>(given_length), parsed.salt, static_cast<int>(parsed.salt_length),
                              static_cast<int>(parsed.iterations), EVP_sha512(), HASH_BYTES, computed) == 1)
            rc = Users_sameBytes(computed, parsed.hash, HASH_BYTES);
        break;
    case PASSWORD_MALFORMED:
        break; // refused when the file was read; a rule added otherwise admits nobody
    }
    OPENSSL_cleanse(computed, sizeof computed);
    OPENSSL_cleanse(expected, sizeof expected);
    OPENSSL_cleanse(&parsed, sizeof parsed); // the stored salt and hash, decoded
    FUNC_EXIT_RC(rc);
    return rc;
}

} // namespace

PasswordForm Users_passwordForm(const char* stored, const char** problem)
{
    FUNC_ENTRY;
    PasswordHash parsed;
    PasswordForm form = Users_parsePassword(stored, &parsed, problem);
    OPENSSL_cleanse(&parsed, sizeof parsed);
    int rc = form;
    FUNC_EXIT_RC(rc);
    return form;
}

int Users_hashPassword(const char* password, long iterations, char* entry, size_t size)
{
    FUNC_ENTRY;
    int rc = -1;
    unsigned char salt[NEW_SALT_BYTES];
    unsigned char key[HASH_BYTES];
    // Base64 takes four characters for every three bytes begun, and EVP_EncodeBlock adds a NUL.
    char salt_text[(NEW_SALT_BYTES + 2) / 3 * 4 + 1];
    char key_text[(HASH_BYTES + 2) / 3 * 4 + 1];
    if (iterations >= PASSWORD_MIN_ITERATIONS && iterations <= PASSWORD_MAX_ITERATIONS &&
        RAND_bytes(salt, sizeof salt) == 1 &&
        PKCS5_PBKDF2_HMAC(password, static_cast<int>(strlen(password)), salt, sizeof salt,
                          static_cast<int>(iterations), EVP_sha512(), HASH_BYTES, key) == 1) {
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(salt_text), salt, sizeof salt);
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(key_text), key, sizeof key);
        int written = snprintf(entry, size, "$7$%ld$%s$%s", iterations, salt_text, key_text);
        if (written > 0 && static_cast<size_t>(written) < size)
            rc = 0;
    }
    OPENSSL_cleanse(key, sizeof key);
    if (rc != 0 && size > 0)
        entry[0] = '\0';
    FUNC_EXIT_RC(rc);
    return rc;
}

/* ---------------------------------------------------------------------------------------------------------------
 * The cost of a check: verified passwords remembered, unknown names checked as dearly as known ones
 * ------------------------------------------------------------------------------------------------------------- */

namespace {

// The digest key, made when first needed. Null when the system gives no random bytes.
const unsigned char* Users_digestKey()
{
    FUNC_ENTRY;
    if (digest_key == nullptr && !digest_key_failed) {
        digest_key = static_cast<unsigned char*>(HEAP_ALLOC_SECRET(USERS_KEY_BYTES));
        if (RAND_bytes(digest_key, static_cast<int>(USERS_KEY_BYTES)) != 1) {
            Users_freeSecret(&digest_key, USERS_KEY_BYTES);
            digest_key_failed = true;
            Log_message(LOG_WARNING, -1, "The system gives no random bytes: every CONNECT with a password is "
                        "checked against the password file in full");
        }
    }
    FUNC_EXIT;
    return digest_key;
}

// HMAC-SHA-256 under the run's key over the user name, the stored entry and the password, each ended by its NUL
// (none of them holds one): the digest fits this one entry only, and two users with the same password get
// different digests. 0, or -1 when there is no key or the digest could not be made.
int Users_digest(const char* username, const char* stored, const char* password, unsigned char* digest)
{
    FUNC_ENTRY;
    int rc = -1;
    const unsigned char* key = Users_digestKey();
    EVP_MAC* mac = (key == nullptr) ? nullptr : EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    EVP_MAC_CTX* context = (mac == nullptr) ? nullptr : EVP_MAC_CTX_new(mac);
    char digest_name[] = "SHA256";
    OSSL_PARAM parameters[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
    size_t length = 0;
    if (context != nullptr && EVP_MAC_init(context, key, USERS_KEY_BYTES, parameters) == 1 &&
        EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(username), strlen(username) + 1) == 1 &&
        EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(stored), strlen(stored) + 1) == 1 &&
        EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(password), strlen(password) + 1) == 1 &&
        EVP_MAC_final(context, digest, &length, USERS_DIGEST_BYTES) == 1 && length == USERS_DIGEST_BYTES)
        rc = 0;
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
    if (rc != 0)
        OPENSSL_cleanse(digest, USERS_DIGEST_BYTES);
    FUNC_EXIT_RC(rc);
    return rc;
}

// The stand-in entry is never accepted (its result is thrown away), so fixed bytes serve as its salt and hash:
// base64 of 12 and of 64 zero bytes.
constexpr char STANDIN_SALT[] = "AAAAAAAAAAAAAAAA";
constexpr char STANDIN_HASH[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
constexpr char STANDIN_PLAIN[] = "stand-in for an unknown user";
constexpr int MAX_COUNTS_TALLIED = 16; // distinct iteration counts; files hold one or a few

// How the password file's entries are stored: how many of each form, and the most common "$7$" count (the
// earliest of equally common ones).
struct EntryTally {
    int plain = 0;
    int sha512 = 0;
    int pbkdf2 = 0;
    long counts[MAX_COUNTS_TALLIED] = {};
    int seen[MAX_COUNTS_TALLIED] = {};
    int distinct = 0;
};

void Users_tallyEntry(EntryTally* tally, const char* stored)
{
    PasswordHash parsed;
    switch (Users_parsePassword(stored, &parsed, nullptr)) {
    case PASSWORD_PLAIN:
        ++tally->plain;
        break;
    case PASSWORD_SHA512:
        ++tally->sha512;
        break;
    case PASSWORD_PBKDF2: {
        ++tally->pbkdf2;
        int slot = 0;
        while (slot < tally->distinct && tally->counts[slot] != parsed.iterations)
            ++slot;
        if (slot == tally->distinct && slot < MAX_COUNTS_TALLIED) {
            tally->counts[slot] = parsed.iterations;
            ++tally->distinct;
        }
        if (slot < tally->distinct)
            ++tally->seen[slot];
        break;
    }
    case PASSWORD_MALFORMED:
        break;
    }
}

// The entry an unknown name is checked against, so that its refusal costs what a wrong password of a known name
// costs: the file's most common form (the dearer one of equally common forms), a "$7$" entry with the most
// common iteration count. An empty file gets a "$7$" entry at the tool's default count. Made again when the users
// changed.
const char* Users_standInEntry()
{
    FUNC_ENTRY;
    int users = (users_state == nullptr || users_state->users == nullptr) ? 0 : users_state->users->count;
    if (standin_entry == nullptr || standin_users != users) {
        EntryTally tally;
        LinkedListItem* item = nullptr;
        while (users > 0 && LinkedList_next(users_state->users, &item))
            Users_tallyEntry(&tally, static_cast<User*>(item->content)->password);
        long iterations = PASSWORD_DEFAULT_ITERATIONS;
        for (int slot = 0, most = 0; slot < tally.distinct; ++slot)
            if (tally.seen[slot] > most) {
                most = tally.seen[slot];
                iterations = tally.counts[slot];
            }
        char entry[sizeof STANDIN_SALT + sizeof STANDIN_HASH + 32];
        if (tally.plain > tally.pbkdf2 && tally.plain > tally.sha512)
            snprintf(entry, sizeof entry, "%s", STANDIN_PLAIN);
        else if (tally.sha512 > tally.pbkdf2)
            snprintf(entry, sizeof entry, "$6$%s$%s", STANDIN_SALT, STANDIN_HASH);
        else
            snprintf(entry, sizeof entry, "$7$%ld$%s$%s", iterations, STANDIN_SALT, STANDIN_HASH);
        if (standin_entry != nullptr)
            HEAP_FREE(standin_entry);
        standin_entry = HEAP_STRDUP(entry);
        standin_users = users;
    }
    FUNC_EXIT;
    return standin_entry;
}

// The check of a known user: the remembered digest when the password is the one that verified last, else the
// full check, whose success (only) replaces the digest.
int Users_checkKnown(User* user, const char* password)
{
    FUNC_ENTRY;
    int rc = 0;
    unsigned char digest[USERS_DIGEST_BYTES];
    int digested = Users_digest(user->username, user->password, password, digest) == 0;
    if (digested && user->verified != nullptr && CRYPTO_memcmp(digest, user->verified, USERS_DIGEST_BYTES) == 0)
        rc = 1;
    else if ((rc = Users_checkPassword(user->password, password)) == 1 && digested) {
        if (user->verified == nullptr)
            user->verified = static_cast<unsigned char*>(HEAP_ALLOC_SECRET(USERS_DIGEST_BYTES));
        memcpy(user->verified, digest, USERS_DIGEST_BYTES);
    }
    OPENSSL_cleanse(digest, sizeof digest);
    FUNC_EXIT_RC(rc);
    return rc;
}

} // namespace

int Users_authenticate(const char* username, const char* password)
{
    FUNC_ENTRY;
    int rc = 0;
    User* user = (username == nullptr) ? nullptr : Users_get_user(username);
    if (password == nullptr)
        rc = 0;
    else if (user != nullptr)
        rc = Users_checkKnown(user, password);
    else if (username != nullptr) {
        // The same work as a wrong password of a known user (digest and full check), and the same answer.
        unsigned char digest[USERS_DIGEST_BYTES];
        const char* standin = Users_standInEntry();
        Users_digest(username, standin, password, digest);
        OPENSSL_cleanse(digest, sizeof digest);
        Users_checkPassword(standin, password);
        rc = 0;
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

/* ---------------------------------------------------------------------------------------------------------------
 * Decisions
 * ------------------------------------------------------------------------------------------------------------- */

namespace {

constexpr char LEVEL_SEPARATOR = '/';
constexpr char SINGLE_LEVEL = '+';
constexpr char MULTI_LEVEL = '#';

// One non-empty level of a topic string. Empty levels are skipped, as the topic matching does.
struct Level {
    const char* start;
    size_t length;
};

bool Users_nextLevel(const char** cursor, Level* level)
{
    const char* text = *cursor + strspn(*cursor, "/");
    size_t length = strcspn(text, "/");
    *level = Level{text, length};
    *cursor = text + length;
    return length > 0;
}

bool Users_levelIs(const Level& level, char wildcard)
{
    return level.length == 1 && level.start[0] == wildcard;
}

// Coverage of a wildcard filter by a rule with wildcards, both valid, neither beginning with '#'. The matching
// treats only the first character specially: a leading '/' needs names that begin with '/', a leading '+' names
// that do not; so the rule's leading-character demand must follow from the filter's. Then level by level: a rule
// level '#' covers whatever remains, the parent level included; a rule level '+' covers any one filter level
// but '#'; a plain rule level covers only the same plain level.
int Users_coversLevels(const char* rule, const char* filter)
{
    FUNC_ENTRY;
    int rc = -1; // undecided
    if ((rule[0] == LEVEL_SEPARATOR || rule[0] == SINGLE_LEVEL) && filter[0] != rule[0])
        rc = 0;
    const char* rule_cursor = rule;
    const char* filter_cursor = filter;
    Level rule_level{};
    Level filter_level{};
    while (rc < 0) {
        bool rule_left = Users_nextLevel(&rule_cursor, &rule_level);
        bool filter_left = Users_nextLevel(&filter_cursor, &filter_level);
        if (!rule_left)
            rc = !filter_left; // the filter's names may have no more levels than the rule's
        else if (Users_levelIs(rule_level, MULTI_LEVEL))
            rc = 1;
        else if (!filter_left || Users_levelIs(filter_level, MULTI_LEVEL))
            rc = 0; // the filter matches names that end before this rule level
        else if (Users_levelIs(rule_level, SINGLE_LEVEL))
            continue;
        else if (Users_levelIs(filter_level, SINGLE_LEVEL) || rule_level.length != filter_level.length ||
                 memcmp(rule_level.start, filter_level.start, rule_level.length) != 0)
            rc = 0;
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

} // namespace

// A rule covers a filter only when it matches every topic name the filter can match. A filter without wildcards
// is one name; with wildcards it matches endless names, which only a rule with wildcards can cover.
int Users_subscription_matches(const char* rule, const char* filter)
{
    FUNC_ENTRY;
    int rc = 0;
    int rule_wildcards = Topics_hasWildcards(rule);
    if (rule_wildcards && !Topics_isValidName(rule))
        rc = 0;
    else if (!Topics_hasWildcards(filter))
        rc = Topics_matches(rule, rule_wildcards, filter);
    else if (!rule_wildcards || !Topics_isValidName(filter))
        rc = 0;
    else if (strcmp(rule, "#") == 0)
        rc = 1;
    // A filter that begins with '#' matches names of any first level, with or without a leading '/': only "#"
    // covers it. A rule that begins with '#' cannot be a read rule; it is not taken to cover any wildcard filter.
    else if (filter[0] == MULTI_LEVEL || rule[0] == MULTI_LEVEL)
        rc = 0;
    else
        rc = Users_coversLevels(rule, filter);
    FUNC_EXIT_RC(rc);
    return rc;
}

// Whether one rule allows the action on the topic or filter.
static int Users_ruleAllows(const AccessRule* rule, const char* topic, int action)
{
    if (rule->access != ACL_FULL && rule->access != action)
        return 0;
    if (action == ACTION_PUBLISH)
        return Topics_matches(rule->topic, Topics_hasWildcards(rule->topic), topic);
    return Users_subscription_matches(rule->topic, topic);
}

int Users_authorise1(LinkedList* rules, const char* topic, int action)
{
    FUNC_ENTRY;
    int rc = 0;
    LinkedListItem* item = nullptr;
    while (rc == 0 && rules != nullptr && LinkedList_next(rules, &item))
        rc = Users_ruleAllows(static_cast<AccessRule*>(item->content), topic, action);
    FUNC_EXIT_RC(rc);
    return rc;
}

namespace {

constexpr char SUBSTITUTION_MARK = '%';
constexpr char CLIENT_ID_MARK = 'c';
constexpr char USER_NAME_MARK = 'u';

// A value fit to stand in one level of a rule: present, not empty, and without the characters that would let
// it reach other levels or other clients' topics.
bool Users_isSubstitutable(const char* value)
{
    return value != nullptr && value[0] != '\0' && strpbrk(value, "+#/") == nullptr;
}

// The value that "%" mark stands for, or null for a mark that is kept as written.
const char* Users_markValue(char mark, const char* clientID, const char* username, bool* refused)
{
    const char* value = nullptr;
    if (mark == CLIENT_ID_MARK)
        value = clientID;
    else if (mark == USER_NAME_MARK)
        value = username;
    else
        return nullptr;
    if (!Users_isSubstitutable(value))
        *refused = true;
    return value;
}

} // namespace

char* Users_substitute(const char* pattern, const char* clientID, const char* username)
{
    FUNC_ENTRY;
    bool refused = false;
    size_t length = 0;
    for (const char* at = pattern; *at != '\0'; ++at) {
        const char* value = (*at == SUBSTITUTION_MARK) ? Users_markValue(at[1], clientID, username, &refused)
                                                       : nullptr;
        if (value != nullptr) {
            length += strlen(value);
            ++at;
        } else
            ++length;
    }
    char* topic = nullptr;
    if (!refused && (topic = static_cast<char*>(HEAP_ALLOC(length + 1))) != nullptr) {
        char* write = topic;
        for (const char* at = pattern; *at != '\0'; ++at) {
            const char* value = (*at == SUBSTITUTION_MARK) ? Users_markValue(at[1], clientID, username, &refused)
                                                           : nullptr;
            if (value != nullptr) {
                size_t value_length = strlen(value);
                memcpy(write, value, value_length);
                write += value_length;
                ++at;
            } else
                *write++ = *at;
        }
        *write = '\0';
    }
    FUNC_EXIT;
    return topic;
}

// The pattern rules, each substituted for this client; a pattern that cannot apply to it is passed over.
static int Users_authorisePatterns(User* user, const char* clientID, const char* topic, int action)
{
    FUNC_ENTRY;
    int rc = 0;
    const char* username = (user == nullptr) ? nullptr : user->username;
    LinkedListItem* item = nullptr;
    while (rc == 0 && pattern_rules != nullptr && LinkedList_next(pattern_rules, &item)) {
        auto* rule = static_cast<AccessRule*>(item->content);
        if (rule->access != ACL_FULL && rule->access != action)
            continue; // not worth the substitution
        char* substituted = Users_substitute(rule->topic, clientID, username);
        if (substituted == nullptr)
            continue;
        AccessRule for_client = {substituted, rule->access};
        rc = Users_ruleAllows(&for_client, topic, action);
        HEAP_FREE(substituted);
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

int Users_authorise(User* user, const char* clientID, const char* topic, int action)
{
    FUNC_ENTRY;
    int rc = Users_authorise1(users_state->default_rules, topic, action);
    if (rc == 0 && user != nullptr)
        rc = Users_authorise1(user->rules, topic, action);
    if (rc == 0)
        rc = Users_authorisePatterns(user, clientID, topic, action);
    FUNC_EXIT_RC(rc);
    return rc;
}

int Users_authoriseByName(const char* username, const char* clientID, const char* topic, int action)
{
    FUNC_ENTRY;
    User* user = (username == nullptr) ? nullptr : Users_get_user(username);
    int rc = Users_authorise(user, clientID, topic, action);
    FUNC_EXIT_RC(rc);
    return rc;
}
