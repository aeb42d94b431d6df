#include "miret_settings.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <unistd.h>

#ifndef MIRET_SYSTEM_CONFIG
#define MIRET_SYSTEM_CONFIG "/etc/miret.conf"
#endif

namespace {

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::string value_in(std::ifstream& file, const char* key) {
    std::string line;
    while (std::getline(file, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        auto eq = line.find('=');
        if (eq != std::string::npos && trim(line.substr(0, eq)) == key)
            return trim(line.substr(eq + 1));
    }
    return {};
}

}  // namespace

SettingPlaces setting_places(const std::string& config, const std::string& home) {
    SettingPlaces places{config, {}};
    if (!home.empty()) places.files.push_back(home + "/.config/miret/miret.conf");
    places.files.push_back(MIRET_SYSTEM_CONFIG);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string path(exe, std::size_t(n));
        places.files.push_back(path.substr(0, path.rfind('/') + 1) + "miret.conf");
    }
    return places;
}

SettingValue setting_lookup(const SettingPlaces& places, const char* key, const char* variable,
                            const std::string& from_variable) {
    if (!from_variable.empty()) return {from_variable, variable, {}};
    if (!places.config.empty()) {
        std::ifstream file(places.config);
        if (!file)
            return {{}, {}, "MIRET_CONFIG names " + places.config + ": " + std::strerror(errno)};
        return {value_in(file, key), places.config, {}};
    }
    for (const std::string& place : places.files) {
        std::ifstream file(place);
        if (file) return {value_in(file, key), place, {}};
    }
    return {};
}
