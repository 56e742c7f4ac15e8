// Users, their passwords and the per-user and default topic access rules, with the decisions made on them.
// The reading of the password and access-rule files lives in Persistence.
#pragma once
#include "util/LinkedList.h"

struct BrokerState;

struct AccessRule {
    char* topic;
    int access; // 0 read and write, 1 write only, 2 read only
};

struct User {
    char* username;
    char* password;
    LinkedList* rules;
};

enum : int { ACL_FULL = 0, ACL_WRITE = 1, ACL_READ = 2 };
enum : int { ACTION_PUBLISH = 1, ACTION_SUBSCRIBE = 2 };

// Keeps the broker state and creates its empty default_rules list.
void Users_initialize(BrokerState* state);
// Releases every User with its strings and rules, the users list and default_rules of the kept broker state.
void Users_free_list();
// Releases every rule's topic, the rules and the list.
void Users_free_acl(LinkedList* rules);

// Called by the MQTT protocol layer (declared here for it; Users defines them).
// 1 when a User of that name exists and its password is exactly the one given, else 0.
int Users_authenticate(const char* username, const char* password);
// The first User of that name, or null.
User* Users_get_user(const char* username);
// 1 when the default rules or the user's rules allow the action (ACTION_PUBLISH or ACTION_SUBSCRIBE) on topic.
int Users_authorise(User* user, const char* topic, int action);
