// Users, their passwords and the per-user and default topic access rules, with the decisions made on them.
// The reading of the password and access-rule files lives in Persistence.
#pragma once
#include <cstddef>
#include "util/LinkedList.h"

struct BrokerState;

struct AccessRule {
    char* topic;
    int access; // 0 read and write, 1 write only, 2 read only
};

struct User {
    char* username;
    char* password; // exactly as written in the password file: plain text, or a "$6$" or "$7$" salted hash
    LinkedList* rules;
    // A keyed digest of the last password that verified for this entry (USERS_DIGEST_BYTES), or null: a
    // reconnect with the same password is checked against it instead of computing the stored hash again.
    unsigned char* verified;
};

// The size of a verified password's digest (HMAC-SHA-256).
constexpr size_t USERS_DIGEST_BYTES = 32;

enum : int { ACL_FULL = 0, ACL_WRITE = 1, ACL_READ = 2 };
enum : int { ACTION_PUBLISH = 1, ACTION_SUBSCRIBE = 2 };

// Keeps the broker state and creates its empty default_rules list.
void Users_initialize(BrokerState* state);
// Releases every User with its strings, rules and verified-password digest, the users list and default_rules of
// the kept broker state, and the key of the digests: a password file read again starts with an empty cache.
// Digests and key are wiped before they are released.
void Users_free_list();
// Releases every rule's topic, the rules and the list.
void Users_free_acl(LinkedList* rules);

// Appends a new User with copies of both strings and an empty rule list to the broker state's users list.
void Users_add_user(const char* username, const char* password);
// The first User of that name, or null.
User* Users_get_user(const char* username);
// A new rule with a copy of the topic; the caller appends it to a list.
AccessRule* Users_create_rule(const char* topic, int access);
// Appends a new rule to the user's rules, or to the default rules that apply to every client.
void Users_add_rule(User* user, const char* topic, int access);
void Users_add_default_rule(const char* topic, int access);
// Appends a pattern rule: a rule for every client, whose topic has "%c" replaced by the client identifier and
// "%u" by the user name before it is checked.
void Users_add_pattern_rule(const char* topic, int access);
// The pattern rules, in file order (for the tests and the dumps; the list belongs to this module).
LinkedList* Users_pattern_rules();
// The pattern's topic for one client, a new heap string, or null when the pattern cannot apply to the client:
// it names a value (%c, %u) the client does not have, that is empty, or that holds '+', '#' or '/', which
// would widen the rule beyond the client's own topics.
char* Users_substitute(const char* pattern, const char* clientID, const char* username);

// 1 when a User of that name exists and the password given is its password, else 0. A stored hash is checked by
// computing it again from the given password; every comparison takes the same time wherever the bytes differ.
// The user's last verified password is remembered as a keyed digest, so a reconnect with it costs one HMAC; any
// other password costs the full check and leaves the digest as it was. An unknown name costs the same check
// against a stand-in entry shaped like the file's own entries, then is refused.
int Users_authenticate(const char* username, const char* password);
// 1 when the default rules, the user's rules or the pattern rules (substituted for this client) allow the action
// (ACTION_PUBLISH or ACTION_SUBSCRIBE) on the topic or filter, else 0. The user may be null (an anonymous
// client); so may the client identifier (then no pattern that names it applies).
int Users_authorise(User* user, const char* clientID, const char* topic, int action);
// Users_authorise for the user of that name: the default rules alone when the name is null (no user) or no
// longer in the password file. For sessions, which remember their owner by name.
int Users_authoriseByName(const char* username, const char* clientID, const char* topic, int action);
// 1 when a rule of the list allows the action, else 0.
int Users_authorise1(LinkedList* rules, const char* topic, int action);
// 1 when every topic name the subscription filter can match is matched by the rule topic, else 0. An invalid
// rule or filter covers nothing.
int Users_subscription_matches(const char* rule, const char* filter);

// The forms a stored password takes. A malformed hash is refused when the password file is read.
enum PasswordForm : int {
    PASSWORD_MALFORMED = -1,
    PASSWORD_PLAIN = 0,  // kept in the clear: still accepted, with a warning when the file is read
    PASSWORD_SHA512 = 6, // "$6$" salt "$" hash: one SHA-512 over the password then the salt
    PASSWORD_PBKDF2 = 7, // "$7$" iterations "$" salt "$" hash: PBKDF2-HMAC-SHA512 with a 64-byte key
};
// Iteration counts of "$7$" entries outside this range are refused: a huge count would stall the broker's one
// thread on every CONNECT that names the user.
constexpr long PASSWORD_MIN_ITERATIONS = 1;
constexpr long PASSWORD_MAX_ITERATIONS = 10000000;
// The count quillmark_passwd writes unless told otherwise: a first check costs about 5 to 10 ms on a current
// server core, the broker's one thread can afford it for a storm of first connects, and the digest cache makes
// every later connect with the same password cheap.
constexpr long PASSWORD_DEFAULT_ITERATIONS = 10000;

// The form of a stored password. For PASSWORD_MALFORMED, *problem (when not null) says what is wrong, without
// quoting any part of the entry.
PasswordForm Users_passwordForm(const char* stored, const char** problem);
// Writes a new "$7$" entry for the password into entry (size bytes), with a fresh random salt. 0, or -1 when the
// iteration count is out of range, the buffer is too small or the system gives no random bytes.
int Users_hashPassword(const char* password, long iterations, char* entry, size_t size);
