// miret's settings. A setting comes from its environment variable when that is set and not
// empty; otherwise from the first settings file of this list that exists:
//   $MIRET_CONFIG (when set, it must exist),
//   ~/.config/miret/miret.conf,
//   the system file (MIRET_SYSTEM_CONFIG, <sysconfdir>/miret.conf of the install),
//   miret.conf beside the running program (the build tree).
// Lines are "key = value"; blank lines and lines starting with '#' are skipped.
#pragma once
#include <string>

struct pc_setting_value {
    std::string value;   // empty when no place has it
    std::string source;  // the variable's name or the file's path; empty when none was found
    std::string error;   // why a place the user named cannot be read; empty when all is well
};

pc_setting_value pc_setting(const char* env, const char* key);
