// The texts behind message numbers: the catalogue file for log levels 5 to 9, and the built-in tables of
// protocol trace formats (level 4) and trace and error formats (levels 1 to 3 and 10 to 12).
#pragma once

constexpr int CATALOGUE_SIZE = 304;
constexpr int REQUIRED_MESSAGES = 107;
constexpr int PROTOCOL_FORMATS = 90;
constexpr int TRACE_FORMATS = 40;

int Messages_initialize(const char* version);
const char* Messages_get(int number, int level);
void Messages_terminate();
int Messages_findMyLocation(char* buffer, int size);
