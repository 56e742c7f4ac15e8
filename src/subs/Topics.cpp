// Topic names and filters: whether a string holds wildcards, whether its wildcards are well placed, and whether
// a filter matches a name. Keeps no state and allocates nothing; storing subscriptions is the engine's business.
#include "subs/Topics.h"

#include <cstddef>
#include <cstring>

#include "log/Log.h"
#include "util/StackTrace.h"

namespace {

constexpr char LEVEL_SEPARATOR = '/';
constexpr char SINGLE_LEVEL = '+';
constexpr char MULTI_LEVEL = '#';
constexpr const char* WILDCARD_CHARACTERS = "+#";
constexpr int TOPICS_MESSAGE = 13;

// One level of a topic string: `length` bytes from `start`, never empty.
struct TopicLevel {
    const char* start;
    size_t length;
};

// Hands out the levels of a string one at a time, from the first level onwards or from the last level backwards,
// skipping empty levels. Walking backwards is how a filter that begins with '#' is compared: its leading '#'
// becomes a trailing one. Levels are compared only for equality, so their own bytes are never reversed.
struct LevelWalk {
    const char* text;
    size_t position; // forwards: the next byte to look at; backwards: one past it
    size_t length;
    bool backwards;
};

LevelWalk LevelWalk_start(const char* text, bool backwards)
{
    size_t length = strlen(text);
    return LevelWalk{text, backwards ? length : 0, length, backwards};
}

// False when no level is left.
bool LevelWalk_next(LevelWalk* walk, TopicLevel* level)
{
    const char* text = walk->text;
    size_t pos = walk->position;
    bool found = false;
    if (walk->backwards) {
        while (pos > 0 && text[pos - 1] == LEVEL_SEPARATOR)
            --pos;
        if (pos > 0) {
            size_t end = pos;
            while (pos > 0 && text[pos - 1] != LEVEL_SEPARATOR)
                --pos;
            *level = TopicLevel{text + pos, end - pos};
            found = true;
        }
    } else {
        while (pos < walk->length && text[pos] == LEVEL_SEPARATOR)
            ++pos;
        if (pos < walk->length) {
            size_t start = pos;
            while (pos < walk->length && text[pos] != LEVEL_SEPARATOR)
                ++pos;
            *level = TopicLevel{text + start, pos - start};
            found = true;
        }
    }
    walk->position = pos;
    return found;
}

bool TopicLevel_is(const TopicLevel& level, char wildcard)
{
    return level.length == 1 && level.start[0] == wildcard;
}

bool TopicLevel_equals(const TopicLevel& a, const TopicLevel& b)
{
    return a.length == b.length && memcmp(a.start, b.start, a.length) == 0;
}

// The level-by-level comparison of a valid filter with a name that holds no wildcards, once the cheap answers
// have been given: both walk in step until the filter runs out, reaches '#', or differs from the name.
int Topics_matchLevels(const char* filter, const char* name)
{
    bool backwards = filter[0] == MULTI_LEVEL;
    LevelWalk filterWalk = LevelWalk_start(filter, backwards);
    LevelWalk nameWalk = LevelWalk_start(name, backwards);
    TopicLevel filterLevel{};
    TopicLevel nameLevel{};
    bool filterLeft = LevelWalk_next(&filterWalk, &filterLevel);
    bool nameLeft = LevelWalk_next(&nameWalk, &nameLevel);
    int rc = 0;

    while (filterLeft) {
        if (TopicLevel_is(filterLevel, MULTI_LEVEL)) {
            rc = 1; // '#' also matches the parent level: 'a/#' matches 'a'
            break;
        }
        if (!nameLeft)
            break;
        if (!TopicLevel_is(filterLevel, SINGLE_LEVEL) && !TopicLevel_equals(filterLevel, nameLevel))
            break;
        filterLeft = LevelWalk_next(&filterWalk, &filterLevel);
        nameLeft = LevelWalk_next(&nameWalk, &nameLevel);
    }
    if (!filterLeft && !nameLeft)
        rc = 1;
    return rc;
}

} // namespace

int Topics_hasWildcards(const char* topic)
{
    return strpbrk(topic, WILDCARD_CHARACTERS) != nullptr;
}

int Topics_isValidName(const char* topic)
{
    FUNC_ENTRY_MED;
    int rc = 1;
    size_t length = strlen(topic);
    int multiLevelCount = 0;

    for (size_t i = 0; i < length; ++i) {
        char c = topic[i];
        if (c != SINGLE_LEVEL && c != MULTI_LEVEL)
            continue;
        bool isFirst = i == 0;
        bool isLast = i == length - 1;
        if (c == MULTI_LEVEL && (++multiLevelCount > 1 || (!isFirst && !isLast)))
            rc = 0;
        if (!isFirst && topic[i - 1] != LEVEL_SEPARATOR)
            rc = 0;
        if (!isLast && topic[i + 1] != LEVEL_SEPARATOR)
            rc = 0;
    }
    FUNC_EXIT_MED_RC(rc);
    return rc;
}

int Topics_matches(const char* filter, int wildcards, const char* name)
{
    FUNC_ENTRY_MED;
    int rc = 0;

    if (!wildcards)
        rc = strcmp(filter, name) == 0;
    else if (Topics_hasWildcards(name))
        Log_message(LOG_SEVERE, TOPICS_MESSAGE, "Topics_matches: should not be wildcard in topic %s", name);
    else if (!Topics_isValidName(filter))
        Log_message(LOG_SEVERE, TOPICS_MESSAGE, "Topics_matches: invalid topic name %s", filter);
    else if (strcmp(filter, "#") == 0 || strcmp(filter, name) == 0)
        rc = 1;
    else if (strcmp(filter, "/#") == 0)
        rc = name[0] == LEVEL_SEPARATOR;
    // Only the first character is special: a leading '/' must meet a leading '/', and '+' never stands for the
    // empty level in front of one.
    else if (filter[0] == LEVEL_SEPARATOR && name[0] != LEVEL_SEPARATOR)
        rc = 0;
    else if (filter[0] == SINGLE_LEVEL && name[0] == LEVEL_SEPARATOR)
        rc = 0;
    else
        rc = Topics_matchLevels(filter, name);
    FUNC_EXIT_MED_RC(rc);
    return rc;
}
