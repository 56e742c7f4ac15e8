// Users, their passwords and the per-user and default topic access rules, with the decisions made on them.
// The reading of the password and access-rule files lives in Persistence.
#include "users/Users.h"

#include "broker/Clients.h"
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

// placeholder until access control is built: start-up refuses a password file, so these are never reached
// with one set; should they be, they refuse.
int Users_authenticate(const char*, const char*)
{
    FUNC_ENTRY;
    int rc = 0;
    FUNC_EXIT_RC(rc);
    return rc;
}

User* Users_get_user(const char*)
{
    FUNC_ENTRY;
    FUNC_EXIT;
    return nullptr;
}

int Users_authorise(User*, const char*, int)
{
    FUNC_ENTRY;
    int rc = 0;
    FUNC_EXIT_RC(rc);
    return rc;
}
