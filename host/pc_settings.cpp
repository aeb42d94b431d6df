#include "pc_settings.h"

#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <vector>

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
    if (const char* c = std::getenv("MIRET_CONFIG"))
        return {c};
    std::vector<std::string> list;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string path(exe, std::size_t(n));
        list.push_back(path.substr(0, path.rfind('/') + 1) + "miret.conf");
    }
    if (const char* home = std::getenv("HOME"))
        list.push_back(std::string(home) + "/.config/miret/miret.conf");
    list.push_back("/etc/miret.conf");
    return list;
}

}  // namespace

std::string pc_setting(const char* env, const char* key)
{
    if (const char* v = std::getenv(env); v && *v)
        return v;
    for (const std::string& place : places()) {
        std::ifstream file(place);
        if (!file)
            continue;
        std::string line;
        while (std::getline(file, line)) {
            line = trim(line);
            if (line.empty() || line[0] == '#')
                continue;
            auto eq = line.find('=');
            if (eq != std::string::npos && trim(line.substr(0, eq)) == key)
                return trim(line.substr(eq + 1));
        }
        return {};
    }
    return {};
}
