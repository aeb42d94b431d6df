// The name of the program that runs the platform layers, at the start of each of their lines
// on stderr ("kavlo-read: LPT1: cannot open /dev/parport0: ..."). It is the name the program
// was started by, without its folder (argv[0], as error(3) uses it), so kavlo's lines say
// "kavlo:" and kavlo-read's "kavlo-read:". The simulated board's lines use the same name.
#pragma once
#include <cerrno>

namespace host {

inline const char *program_name() {
    return program_invocation_short_name;
}

}  // namespace host
