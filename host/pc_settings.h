// miret's settings file. Looked for in this order, the first that exists wins:
//   $MIRET_CONFIG (when set, the only place looked at), miret.conf beside the running program,
//   ~/.config/miret/miret.conf, /etc/miret.conf.
// Lines are "key = value"; blank lines and lines starting with '#' are skipped.
#pragma once
#include <string>

// The value of `key` from the environment variable `env` if set, else from the settings file;
// empty when neither has it.
std::string pc_setting(const char* env, const char* key);
