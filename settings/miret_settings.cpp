/*
 * Works out which places may hold a setting and takes a key's value from the first that applies.
 * The list from setting_places feeds setting_lookup, which hands an opened file to value_in and
 * records each place it looks at, for setting_tried to join into a message. Files are not merged:
 * a key missing from the first file that opens is not sought in later ones.
 */
#include "miret_settings.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#ifndef MIRET_SYSTEM_CONFIG
#define MIRET_SYSTEM_CONFIG "/etc/miret.conf"
#endif

namespace {

std::string trim(const std::string& s) {
    // Dropping "\r" lets files with CRLF line ends work, since getline removes only the "\n".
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
        // The first matching line wins and the split is at the first '=', so "k = a=b" gives
        // "a=b".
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
        // readlink writes no terminating zero, so the length has to come from n.
        std::string path(exe, std::size_t(n));
        std::string folder = path.substr(0, path.rfind('/') + 1);  // with its slash
        // An install under any prefix: PREFIX/bin/miret reads PREFIX/etc/miret.conf. The
        // folder above is written out, so that the message names a plain path.
        std::string bin = folder.substr(0, folder.size() - 1);
        // For /opt/x/bin/miret, bin is "/opt/x/bin", above is "/opt/x/" and relative is
        // "/opt/x/etc/miret.conf".
        std::string above = bin.substr(0, bin.rfind('/') + 1);
        std::string relative = above + "etc/miret.conf";
        // A program in /bin yields /etc/miret.conf here, which by default is already listed.
        if (relative != MIRET_SYSTEM_CONFIG) places.files.push_back(relative);
        places.files.push_back(folder + "miret.conf");
    }
    return places;
}

std::string setting_tried(const SettingValue& setting) {
    std::string list;
    for (std::size_t i = 0; i < setting.tried.size(); ++i)
        list += (i ? ", then " : "") + setting.tried[i];
    return list;
}

SettingValue setting_lookup(const SettingPlaces& places, const char* key, const char* variable,
                            const std::string& from_variable) {
    SettingValue result;
    result.tried.push_back(std::string("the variable ") + variable);
    if (!from_variable.empty()) {
        result.value = from_variable;
        result.source = variable;
        return result;
    }
    auto is_folder = [](const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    // A named file is final: whether it fails or merely lacks the key, the list below is not
    // consulted.
    if (!places.config.empty()) {
        result.tried.push_back(places.config + " (MIRET_CONFIG)");
        if (is_folder(places.config)) {
            result.error = "MIRET_CONFIG names " + places.config +
                           ", which is a folder: name the settings file itself (for example " +
                           places.config + "/miret.conf)";
            return result;
        }
        std::ifstream file(places.config);
        if (!file) {
            result.error = "MIRET_CONFIG names " + places.config + ": " + std::strerror(errno);
            return result;
        }
        result.value = value_in(file, key);
        result.source = places.config;
        return result;
    }
    for (const std::string& place : places.files) {
        result.tried.push_back(place);
        // On Linux a folder can be opened for reading, so a successful open alone would not rule
        // it out.
        if (is_folder(place)) continue;
        std::ifstream file(place);
        if (file) {
            result.value = value_in(file, key);
            result.source = place;
            return result;
        }
    }
    return result;
}
