// Topic names and filters: whether a string holds wildcards, whether its wildcards are well placed, and whether
// a filter matches a name. Keeps no state and allocates nothing; storing subscriptions is the engine's business.
#pragma once

// Levels are the non-empty runs between '/' separators. '+' stands for exactly one level, '#' for any number of
// levels (none included) and may stand first ('#/a/b' matches every name that ends in the levels a and b).

// 1 when the string contains a '+' or a '#' anywhere, else 0.
int Topics_hasWildcards(const char* topic);

// 1 when every wildcard is well placed: at most one '#', only first or last; every '+' or '#' alone between
// separators. A string without wildcards is always valid, the empty string included.
int Topics_isValidName(const char* topic);

// 1 when the filter matches the name. `wildcards` is the caller's statement that the filter holds wildcards
// (Topics_hasWildcards of the filter, or the flag stored with a subscription); 0 means a byte-for-byte comparison.
// A name that holds a wildcard, or an invalid filter, logs a severe message and answers 0.
int Topics_matches(const char* filter, int wildcards, const char* name);
