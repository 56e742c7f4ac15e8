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

void Users_initialize(BrokerState* state);
void Users_free_list();
