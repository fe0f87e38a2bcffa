#ifndef Q417DEMO_PROGRAM_DIRECTORY_H
#define Q417DEMO_PROGRAM_DIRECTORY_H

#include <string>

// The directory that holds the running program's executable file.
std::string program_directory();

// dir and name with exactly one '/' between them (none added when dir already ends with one).
std::string join_path(const std::string& dir, const std::string& name);

#endif
