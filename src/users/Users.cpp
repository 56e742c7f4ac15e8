// Users, their passwords and the per-user and default topic access rules, with the decisions made on them.
// The reading of the password and access-rule files lives in Persistence.
#include "users/Users.h"

#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "broker/Clients.h"
#include "subs/Topics.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

// The broker state whose users and default rules this module keeps.
static BrokerState* users_state = nullptr;

void Users_initialize(BrokerState* state)
{
    FUNC_ENTRY;
    users_state = state;
    state->default_rules = LinkedList_create();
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
            }
            LinkedList_free(users_state->users); // and the User records themselves
            users_state->users = nullptr;
        }
        if (users_state->default_rules != nullptr) {
            Users_free_acl(users_state->default_rules);
            users_state->default_rules = nullptr;
        }
    }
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
    user->password = HEAP_STRDUP(password);
    user->rules = LinkedList_create();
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
    FUNC_EXIT_RC(rc);
    return rc;
}

} // namespace

PasswordForm Users_passwordForm(const char* stored, const char** problem)
{
    FUNC_ENTRY;
    PasswordHash parsed;
    PasswordForm form = Users_parsePassword(stored, &parsed, problem);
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

int Users_authenticate(const char* username, const char* password)
{
    FUNC_ENTRY;
    int rc = 0;
    User* user = (username == nullptr) ? nullptr : Users_get_user(username);
    if (user != nullptr && password != nullptr)
        rc = Users_checkPassword(user->password, password);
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

int Users_authorise1(LinkedList* rules, const char* topic, int action)
{
    FUNC_ENTRY;
    int rc = 0;
    LinkedListItem* item = nullptr;
    while (rc == 0 && rules != nullptr && LinkedList_next(rules, &item)) {
        auto* rule = static_cast<AccessRule*>(item->content);
        if (rule->access != ACL_FULL && rule->access != action)
            continue;
        if (action == ACTION_PUBLISH)
            rc = Topics_matches(rule->topic, Topics_hasWildcards(rule->topic), topic);
        else
            rc = Users_subscription_matches(rule->topic, topic);
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

int Users_authorise(User* user, const char* topic, int action)
{
    FUNC_ENTRY;
    int rc = Users_authorise1(users_state->default_rules, topic, action);
    if (rc == 0 && user != nullptr)
        rc = Users_authorise1(user->rules, topic, action);
    FUNC_EXIT_RC(rc);
    return rc;
}

int Users_authoriseByName(const char* username, const char* topic, int action)
{
    FUNC_ENTRY;
    User* user = (username == nullptr) ? nullptr : Users_get_user(username);
    int rc = Users_authorise(user, topic, action);
    FUNC_EXIT_RC(rc);
    return rc;
}
