// miret's settings, shared by miret and miret-sim. A setting comes from its environment variable
// when that is set and not empty; otherwise from the first settings file of this list that
// exists:
//   $MIRET_CONFIG (when set, it must exist and be a file),
//   ~/.config/miret/miret.conf,
//   the system file (MIRET_SYSTEM_CONFIG, <sysconfdir>/miret.conf of the install),
//   ../etc/miret.conf from the running program's folder (an install under any prefix),
//   miret.conf beside the running program (the build tree).
// A folder where a file is looked for does not count as one.
// Lines are "key = value"; blank lines and lines starting with '#' are skipped.
//
// The module reads no environment: each program reads its variables once and passes the values.
#pragma once
#include <string>
#include <vector>

struct SettingValue {
    std::string value;   // empty when no place has it
    std::string source;  // the variable's name or the file's path; empty when none was found
    std::string error;   // why a place the user named cannot be read; empty when all is well
    std::vector<std::string> tried;  // the places looked at, in order (the variable by name)
};

// "the variable MIRET_ACCESS, then A, then B": the places tried, in order, for a message.
std::string setting_tried(const SettingValue& setting);

// Where settings are looked for, from the values of the environment.
struct SettingPlaces {
    std::string config;              // $MIRET_CONFIG: the one file when not empty
    std::vector<std::string> files;  // otherwise the first of these that exists
};

// The places for the values of MIRET_CONFIG and HOME (empty when not set).
SettingPlaces setting_places(const std::string& config, const std::string& home);

// The setting `key`, unless the environment variable `variable` holds `from_variable` (its
// value, empty when not set).
SettingValue setting_lookup(const SettingPlaces& places, const char* key, const char* variable,
                            const std::string& from_variable);
