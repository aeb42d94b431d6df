/*
 * Looks up one setting by trying its environment variable, then the file named by MIRET_CONFIG,
 * then the default places in order. The first default file that opens decides alone: a key it
 * lacks comes back empty, with that file as the source, and later files are not tried. Files are
 * read anew on each call.
 */
#include "pc_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>
#include <vector>

#ifndef MIRET_SYSTEM_CONFIG
#define MIRET_SYSTEM_CONFIG "/etc/miret.conf"
#endif

namespace {

std::string trim(const std::string& s)
{
    auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return {};
    auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::vector<std::string> places()
{
    std::vector<std::string> list;
    if (const char* home = std::getenv("HOME"); home && *home)
        list.push_back(std::string(home) + "/.config/miret/miret.conf");
    list.push_back(MIRET_SYSTEM_CONFIG);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        // readlink() adds no terminating zero, so the length must come from its result.
        std::string path(exe, std::size_t(n));
        list.push_back(path.substr(0, path.rfind('/') + 1) + "miret.conf");
    }
    return list;
}

std::string value_in(std::ifstream& file, const char* key)
{
    std::string line;
    while (std::getline(file, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        auto eq = line.find('=');
        // Only the first '=' splits the line: "a = b=c" gives key "a" and value "b=c". The first
        // matching line wins, even with an empty value.
        if (eq != std::string::npos && trim(line.substr(0, eq)) == key)
            return trim(line.substr(eq + 1));
    }
    return {};
}

}  // namespace

pc_setting_value pc_setting(const char* env, const char* key)
{
    if (const char* v = std::getenv(env); v && *v)
        return {v, env, {}};
    if (const char* named = std::getenv("MIRET_CONFIG"); named && *named) {
        std::ifstream file(named);
        if (!file)
            return {{}, {}, std::string("MIRET_CONFIG names ") + named + ": " + std::strerror(errno)};
        return {value_in(file, key), named, {}};
    }
    for (const std::string& place : places()) {
        std::ifstream file(place);
        if (file)
            return {value_in(file, key), place, {}};
    }
    return {};
}
