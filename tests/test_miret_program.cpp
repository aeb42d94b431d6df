// miret as a program against miret-sim on a pseudo-terminal: whole loads, every exit code with
// its texts, the keys of the connection check, the /d and /b options, the token rules.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <ostream>
#include <string>
#include <vector>

#include "miret_run.h"

namespace {

// CONNECTED, ERASED, TRANSFER_ERROR and ERASE_ERROR are joined from this string while the program
// starts, in the order they stand in the file, so it must stay above them. It ends its own line: a
// text that follows starts at the left edge.
const std::string RULE = "--------------------------------------------------------\n";
const std::string BANNER =
    "\n--------------------------------------------------------\n"
    "Serial Loader (RM-A,RM-B,RM-C,RM-D,RM-E)\tVer.:1.1\n"
    "--------------------------------------------------------\n"
    "EndMark\t    :\t[CR/LF]\tParity\t:\t[EVEN]\nStopbit\t    :\t[1]\tBaud\t:\t[9600]\n"
    "Change Port :\tKey\t<1>\t=>\tPort 1\n\t\t\t<2>\t=>\tPort 2\n\t\t\t<3>\t=>\tPort 3\n"
    "Press <Key> for porttest, <space bar> for end\n"
    "--------------------------------------------------------\n";
// "failed" with its five blanks fills eleven columns. It is in the output before the outcome is
// known, so a successful check shows it too: CONNECTED starts with eleven backspaces and writes OK
// over it.
const std::string CHECK = "Check Transfer\tPort [2], Baud[9600].....failed     ";
const std::string CONNECTED = "\b\b\b\b\b\b\b\b\b\b\bOK                      \n" + RULE +
                              "Please do not interrupt from now on !!!!\n" +
                              "Starting loader \t\t: ";
// The backspace before OK belongs to a successful erase only. ERASE_ERROR has a line end at that
// place, so the two texts cannot share a common start that includes it.
const std::string ERASED = "Erase Flash \t\t\t:  \bOK\n" + RULE;
const std::string USAGE = "\n\n\tusage : miret [/p1|2] [/b19600|38400] /ffile1[../ffile10]\n\n";

// Takes the first line that begins with "access" and returns what follows the equals sign and one
// blank: in "access = abc" the sign is at 7, so the value starts at 9. A file without such a line
// gives "", which the caller has to check.
std::string access_string() {
    // The shipped settings file beside the program holds it.
    std::string conf = std::string(MIRET_BIN);
    // The + 1 keeps the slash: "/x/miret" becomes "/x/" and then "/x/miret.conf".
    conf = conf.substr(0, conf.rfind('/') + 1) + "miret.conf";
    std::ifstream in(conf);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("access", 0) == 0) return line.substr(line.find('=') + 2);
    return {};
}

class Miret : public ::testing::Test {
protected:
    // Must stay above sample: members are initialised in the order of their declaration, and
    // sample is written through this folder.
    TempDir dir{"miret-test"};
    // Four tokens on three lines with text: the blank in the second line separates S1130000 from
    // 285F, and the empty line yields none. The line numbers 0 to 3 and the token numbers in the
    // faults depend on this.
    std::string sample = dir.write("sample.tok", "S00600004844521B\nS1130000 285F\n\nS9030000FC\n");

    // miret against a fresh miret-sim on COM2 (and COM1, COM3 for the port keys).
    Result load(const std::vector<std::string>& args, const std::vector<std::string>& sim_args = {},
                const std::string& keys = "", Env env = {}) {
        std::vector<std::string> all = {"--tokens", dir.dir() + "/flash.tok", "--requests",
                                        dir.dir() + "/requests.log"};
        all.insert(all.end(), sim_args.begin(), sim_args.end());
        Sim sim(all);
        for (const char* com : {"MIRET_COM1", "MIRET_COM2", "MIRET_COM3"})
            env.emplace(com, sim.slave());
        slave = sim.slave();
        // Keys are typed on the terminal miret runs in; without keys its input is a pipe.
        Result r =
            run_program(MIRET_BIN, args, env, keys, keys.empty() ? Input::pipe : Input::terminal);
        r.out = without_spinner(r.out);
        // After a load the instrument ends by itself; after a failure it is stopped.
        sim_code = r.code == 0 ? sim.wait() : -1;
        return r;
    }
    std::string flash() { return dir.read("flash.tok"); }
    int probes() {
        std::string log = dir.read("requests.log");
        int n = 0;
        for (std::size_t at = 0; (at = log.find("c\n", at)) != std::string::npos; at += 2)
            n += (at == 0 || log[at - 1] == '\n');
        return n;
    }
    int sim_code = -1;
    std::string slave;  // the last instrument's pty
};

// Compares the whole output, so any change of wording or spacing shows here first. The counter
// line is drawn once before the first token and then again for each of the four, from 00000 to
// 00003.
TEST_F(Miret, WholeLoadAt9600) {
    Result r = load({"/f" + sample});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, BANNER + CHECK + CONNECTED + "OK\n" + ERASED + "Transfering File [" + sample +
                         "]\nLinenr.[00000], Not Ok [00000]"
                         "\rLinenr.[00000], Not Ok [00000]"
                         "\rLinenr.[00001], Not Ok [00000]"
                         "\rLinenr.[00002], Not Ok [00000]"
                         "\rLinenr.[00003], Not Ok [00000]"
                         "\n---------------------------------- done.\n");
    // One token to a line, whatever the layout of the source file: the second line of the sample
    // has become two.
    EXPECT_EQ(flash(), "S00600004844521B\nS1130000\n285F\nS9030000FC\n");
    EXPECT_EQ(sim_code, 0);  // the closing requests came
    EXPECT_EQ(r.err, "");
}

struct RateCase {
    std::string option;
    std::string text;
    // Lets googletest name the option in a failure message instead of printing the bytes of the
    // struct.
    friend std::ostream& operator<<(std::ostream& o, const RateCase& c) { return o << c.option; }
};

// Joins the fixture with the parameter, so that the parameterised test can use load() and sample.
class Rates : public Miret, public ::testing::WithParamInterface<RateCase> {};

TEST_P(Rates, RateChangeThenTransferAtTheNewSpeed) {
    // miret-sim answers a request at the wrong speed with garbage: the transfer only works if
    // the port really runs at the new rate.
    Result r = load({"/f" + sample, GetParam().option});
    EXPECT_EQ(r.code, 0) << r.out;
    // Fixes the order too: the loader's OK, then the rate change with its own OK, then the erase.
    // The new speed is in use before anything is erased.
    EXPECT_NE(r.out.find("OK\n" + GetParam().text + "OK\nErase Flash"), std::string::npos) << r.out;
    EXPECT_EQ(flash(), "S00600004844521B\nS1130000\n285F\nS9030000FC\n");
}

// The second case has a capital B on purpose: this option's letter is taken in both forms, unlike
// /d, whose capital form gives the usage text.
INSTANTIATE_TEST_SUITE_P(Baud, Rates,
                         ::testing::Values(RateCase{"/b19200", "Setting Baud to 19600\t\t: "},
                                           RateCase{"/B38400", "Setting Baud to 38400\t\t: "}));

TEST_F(Miret, UnsupportedRateStartsTheLoaderThenShowsUsage) {
    // 84736 and -27136 are 19200 and 38400 modulo 65536: they must not wrap onto them.
    for (const char* rate : {"/b4800", "/b84736", "/b-27136"}) {
        // 84736 - 65536 = 19200 and -27136 + 65536 = 38400, so a rate cut to 16 bits would pass as
        // a supported one and the load would go through.
        Result r = load({"/f" + sample, rate});
        EXPECT_EQ(r.code, 1) << rate;
        // The rate is judged only after the connection and the loader start, so their texts come
        // before the usage text. No erase text follows, and the instrument has taken no token.
        EXPECT_EQ(r.out, BANNER + CHECK + CONNECTED + "OK\n" + USAGE) << rate;
        EXPECT_EQ(flash(), "") << rate;
    }
}

// One fault of the instrument and all that the user sees of it. Output is compared only at its
// end, since the stages before the fault print the same as in a good load; standard error is
// compared whole.
struct FaultCase {
    // Becomes part of the test's name, so it must be unique in the list and made of letters,
    // digits and underscores.
    std::string name;
    std::vector<std::string> args;
    std::string fault;
    int code;
    std::string tail;  // what the output ends with
    std::string err;   // standard error, whole
    friend std::ostream& operator<<(std::ostream& o, const FaultCase& c) { return o << c.name; }
};

class Faults : public Miret, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, ExitCodeAndTexts) {
    const FaultCase& c = GetParam();
    std::vector<std::string> args = {"/f" + sample};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Short limits where the instrument stays silent; a slow machine still answers well within.
    Env env = {{"MIRET_REPLY_TIMEOUT_MS", "3000"}};
    if (c.fault == "silent") env["MIRET_CHECK_TIMEOUT_MS"] = "100";
    Result r = load(args, {"--fault", c.fault}, "", env);
    EXPECT_EQ(r.code, c.code) << r.out;
    ASSERT_GE(r.out.size(), c.tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail) << r.out;
    std::string err = c.err;  // PTY stands for the instrument's pseudo-terminal
    if (size_t at = err.find("PTY"); at != std::string::npos) err.replace(at, 3, slave);
    EXPECT_EQ(r.err, err);
}

// For a reply that refuses the request: the 5 is in the text. When no reply came the brackets are
// empty, so the silent cases spell the text out themselves.
const std::string TRANSFER_ERROR = "\n" + RULE + "Transfer error\nOut: [%R1Q,90]\nIn [%R1P,0,5]\n" +
                                   "Power Off and Start again" + "\n" + RULE;
const std::string ERASE_ERROR = "Erase Flash \t\t\t:  \n" + RULE +
                                "Flash Erase Error [%R1P,0,5]\n" +
                                "Power Off and Start again. If the Rude not starts you must\n" +
                                "load parallel. Sorry !!!" + "\n" + RULE;

INSTANTIATE_TEST_SUITE_P(
    Stages, Faults,
    ::testing::Values(
        FaultCase{"AccessRefused",
                  {},
                  "access",
                  3,
                  CHECK + "\nterminated\n" + RULE,
                  "miret: the instrument answered 12 of the probes but never the access string; "
                  "it was taken from " +
                      std::string(MIRET_BIN).substr(0, std::string(MIRET_BIN).rfind('/')) +
                      "/miret.conf: check it there\n"},
        FaultCase{"Silent",
                  {},
                  "silent",
                  3,
                  CHECK + "\nterminated\n" + RULE,
                  "miret: no answer from the instrument on COM2 (PTY) at 9600 baud: check the "
                  "cable, the instrument's power and the port (/p1 or /p2, MIRET_COM2)\n"},
        FaultCase{"LoaderStartRefused", {}, "start", 7, CONNECTED + "ERROR\n", ""},
        // A refusal and a reply that never came look the same on standard output.
        FaultCase{"LoaderStartSilent",
                  {},
                  "silent:start",
                  7,
                  CONNECTED + "ERROR\n",
                  "miret: no reply from the instrument to RLF (the loader start) within 3 s\n"},
        FaultCase{
            "RateRefused", {"/b19200"}, "rate", 1, "OK\nSetting Baud to 19600\t\t: ERROR\n", ""},
        FaultCase{"RateSilent",
                  {"/b38400"},
                  "silent:rate",
                  1,
                  "OK\nSetting Baud to 38400\t\t: ERROR\n",
                  "miret: no reply from the instrument to %R1Q,101:13 (the rate change) within "
                  "3 s\n"},
        FaultCase{"BeforeEraseRefused", {}, "before-erase", 6, "OK\n" + TRANSFER_ERROR, ""},
        FaultCase{"BeforeEraseSilent",
                  {},
                  "silent:before-erase",
                  6,
                  "OK\n\n" + RULE + "Transfer error\nOut: [%R1Q,90]\nIn []\n" +
                      "Power Off and Start again" + "\n" + RULE,
                  "miret: no reply from the instrument to %R1Q,90 (the request before the erase) "
                  "within 3 s\n"},
        FaultCase{"EraseRefused", {}, "erase", 7, "OK\n" + ERASE_ERROR, ""},
        FaultCase{"EraseSilent",
                  {},
                  "silent:erase",
                  7,
                  "Erase Flash \t\t\t:  \n" + RULE + "Flash Erase Error []\n" +
                      "Power Off and Start again. If the Rude not starts you must\n" +
                      "load parallel. Sorry !!!" + "\n" + RULE,
                  "miret: no reply from the instrument to %R1Q,92 (the erase) within 3 s\n"},
        FaultCase{"EndSilent",
                  {},
                  "silent:end",
                  0,
                  "\n---------------------------------- done.\n",
                  "miret: no reply from the instrument to %R1Q,91 (the first closing request) "
                  "within 3 s\n"
                  "miret: no reply from the instrument to %R1Q,2 (the second closing request) "
                  "within 3 s\n"}),
    [](const auto& info) { return info.param.name; });

// The fault counts tokens from 1, so S1130000 is the one left without a reply. The load stops
// there instead of going on with the next token, and the 2000 ms limit is printed as 2 s.
TEST_F(Miret, TokenWithoutReplyNamesTheFile) {
    Result r = load({"/f" + sample}, {"--fault", "silent:token:2"}, "",
                    {{"MIRET_REPLY_TIMEOUT_MS", "2000"}});
    EXPECT_EQ(r.code, 8);
    EXPECT_NE(
        r.out.find("No reply from the instrument to token 2 of File [" + sample + "]\n" + RULE),
        std::string::npos)
        << r.out;
    EXPECT_EQ(flash(), "S00600004844521B\n");
    EXPECT_EQ(r.err, "miret: no reply from the instrument to token 2 of File [" + sample +
                         "] within 2 s; the instrument's flash is incomplete\n");
}

// The counter line is drawn before the token's reply is known. A refusal therefore rings at once
// but is counted only in the next drawing: token 1 rings after 00000 and shows as 1 beside 00001,
// token 3 rings after 00002 and shows as 2 beside 00003.
TEST_F(Miret, RejectedTokensRingAndCount) {
    Result r = load({"/f" + sample}, {"--fault", "token:1,token:3"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(
        r.out.find("\rLinenr.[00000], Not Ok [00000]\a"
                   "\rLinenr.[00001], Not Ok [00001]"
                   "\rLinenr.[00002], Not Ok [00001]\a"
                   "\rLinenr.[00003], Not Ok [00002]\n---------------------------------- done.\n"),
        std::string::npos)
        << r.out;
    // Tokens 2 and 4: a refused token is neither sent again nor does it end the load.
    EXPECT_EQ(flash(), "S1130000\nS9030000FC\n");
    // The exit code cannot show it: one line on standard error does.
    EXPECT_EQ(r.err, "miret: File [" + sample + "] 2 of 4 tokens not accepted\n");
}

// Keys typed before the check starts, and what they lead to. The keys must not be empty, since
// load() gives miret a terminal as input only when there are some.
struct KeyCase {
    std::string name;
    std::string keys;
    int code;
    std::string expect;  // found in the output
    bool changed;        // the change message appears
    // A negative number leaves the count unchecked, as in the cases where a space ends the check.
    int probes;          // connection attempts made
    friend std::ostream& operator<<(std::ostream& o, const KeyCase& c) { return o << c.name; }
};

class Keys : public Miret, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(Keys, DuringTheConnectionCheck) {
    // Each key is already waiting when the check starts: it breaks off the first attempt and
    // is read right after it. The instrument leaves that first probe unanswered, so that no
    // late reply to it can meet the next attempt.
    const KeyCase& c = GetParam();
    Result r = load({"/f" + sample}, {"--fault", "ignore-probes:1"}, c.keys);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
    // Holds in both directions: the message must be there when changed is true and must be absent
    // when it is false.
    EXPECT_EQ(r.out.find("Change Transfermodi") != std::string::npos, c.changed) << r.out;
    if (c.probes >= 0) {
        EXPECT_EQ(probes(), c.probes);
    }
}

// A count of 2 is the attempt that the key broke off and the one that succeeded. In Port1 the
// eleven backspaces go back over the first "failed" before the change message, which ends in a
// "failed" of its own for CONNECTED to overwrite. In "3 " the first key changes the port and the
// second ends the check there.
INSTANTIATE_TEST_SUITE_P(
    Check, Keys,
    ::testing::Values(KeyCase{"Space", " ", 3, CHECK + "\nterminated by Keyboard\n" + RULE, false,
                              -1},
                      KeyCase{"SamePort", "2", 0, CHECK + CONNECTED, false, 2},
                      KeyCase{"OtherKey", "x", 0, CHECK + CONNECTED, false, 2},
                      KeyCase{"Port1", "1", 0,
                              CHECK +
                                  "\b\b\b\b\b\b\b\b\b\b\bChange Transfermodi to\n\t\tPort [1], "
                                  "Baud[9600].....failed     " +
                                  CONNECTED,
                              true, 2},
                      KeyCase{"Port3ThenSpace", "3 ", 3,
                              "Change Transfermodi to\n\t\tPort [3], Baud[9600].....failed     "
                              "\nterminated by Keyboard\n",
                              true, -1}),
    [](const auto& info) { return info.param.name; });

TEST_F(Miret, StandardInputThatIsNoTerminalIsNeverRead) {
    // A space on a pipe is no key press: on a terminal it would end the check.
    Sim sim({"--tokens", dir.dir() + "/flash.tok", "--fault", "ignore-probes:1"});
    // With the first probe unanswered the check lasts beyond one attempt, so a key that was read
    // would have its effect: the space would give exit code 3, the 3 would print the change
    // message.
    Result r =
        run_program(MIRET_BIN, {"/f" + sample}, {{"MIRET_COM2", sim.slave()}}, " 3", Input::pipe);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.find("Change Transfermodi"), std::string::npos);
    EXPECT_EQ(flash(), "S00600004844521B\nS1130000\n285F\nS9030000FC\n");
}

TEST_F(Miret, SamePortKeyDoesNotRestartTheAttempts) {
    // Twelve attempts in all: the key "2" broke off the first one and restarted nothing.
    Result r = load({"/f" + sample}, {"--fault", "access,ignore-probes:1"}, "2");
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.out.ends_with(CHECK + "\nterminated\n" + RULE)) << r.out;
    EXPECT_EQ(probes(), 12);
}

TEST_F(Miret, OtherPortKeyRestartsTheAttempts) {
    // The access fault lets probes be answered but never gives access, so the check runs to its
    // last attempt and the total can be counted.
    Result r = load({"/f" + sample}, {"--fault", "access,ignore-probes:1"}, "1");
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.out.ends_with("Port [1], Baud[9600].....failed     \nterminated\n" + RULE))
        << r.out;
    // The attempt broken off on port 2 and a full round of twelve on port 1. With the same port's
    // key the broken attempt is one of the twelve.
    EXPECT_EQ(probes(), 13);
}

TEST_F(Miret, PortOutsideTheTableIsAComportError) {
    // 65538 is port 2 modulo 65536: it is held at 32767 instead of wrapping onto it.
    const std::pair<const char*, std::string> cases[] = {
        {"/p0", "0"}, {"/p7", "7"}, {"/p65538", "32767"}};
    for (const auto& [p, port] : cases) {
        Result r = load({"/f" + sample, p});
        EXPECT_EQ(r.code, 3) << p;
        // The number printed is the one after limiting, so /p65538 shows 32767 here and in the
        // message on standard error.
        EXPECT_EQ(r.out, BANNER + "Check Transfer\tPort [" + port +
                             "], Baud[9600].....failed     " + "\nerror on comport\n" + RULE);
        // Standard error says which ports there are, with their devices.
        EXPECT_TRUE(
            r.err.starts_with("miret: there is no port " + port + "; the ports are /p1 /dev/pts/"))
            << r.err;
        // load() sets devices for ports 1 to 3 only; the list names port 4 all the same.
        EXPECT_NE(r.err.find(", /p4 "), std::string::npos) << r.err;
    }
}

TEST_F(Miret, MissingDeviceNamesItOnStandardError) {
    std::string missing = dir.dir() + "/no-such-tty";
    // Needs no instrument: opening the port fails before any request. Standard output has the same
    // text as for a port outside the table, and only standard error tells the causes apart.
    Result r = run_program(MIRET_BIN, {"/f" + sample}, {{"MIRET_COM2", missing}});
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.out.ends_with("\nerror on comport\n" + RULE));
    EXPECT_EQ(r.err, "miret: cannot open COM2 (" + missing +
                         ", from MIRET_COM2): No such file or directory\n");
}

TEST_F(Miret, NotATerminalIsRefused) {
    // An ordinary file opens without an error, so this reaches the test for a terminal and not the
    // failure of the open.
    Result r = run_program(MIRET_BIN, {"/f" + sample}, {{"MIRET_COM2", sample}});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err,
              "miret: cannot open COM2 (" + sample + ", from MIRET_COM2): not a terminal device\n");
}

TEST_F(Miret, PortOneAndPortLetter) {
    Result r = load({"/f" + sample, "/p1"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Check Transfer\tPort [1]"), std::string::npos);
    // A letter leaves the default port, whereas /p0 is a number and is refused, and /p with
    // nothing after it gives the usage text.
    r = load({"/f" + sample, "/pa"});  // no number: stays 2
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Check Transfer\tPort [2]"), std::string::npos);
}

TEST_F(Miret, DumpsWithD1) {
    Result r = load({"/f" + sample, "/d1", "/b19200"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Starting loader \t\t: \nOut :\t[RLF]\nIn :\t[R(82),N(78),0]\nOK\n"),
              std::string::npos)
        << r.out;
    // The reply %R1P,0,0 with each character followed by its decimal code, and a plain 0 at the
    // end. A comma in the reply looks doubled, as in ",,(44)": the first separates, the second is
    // the character.
    const std::string ok = "In :\t[%(37),R(82),1(49),P(80),,(44),0(48),,(44),0(48),0]\n";
    EXPECT_NE(r.out.find("OK\n\nOut :\t[%R1Q,101:27]\n" + ok), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nOut :\t[%R1Q,90]\n" + ok + "Erase Flash"), std::string::npos);
    EXPECT_NE(r.out.find("\nOut :\t[%R1Q,92]\n" + ok + "\bOK\n"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("done.\n\nOut :\t[%R1Q,2]\n" + ok)) << r.out;
    // Only the trace closes a request with /r, so this text tells the two forms apart.
    EXPECT_EQ(r.out.find("/r]"), std::string::npos);  // no trace
}

TEST_F(Miret, TraceWithD2MasksTheAccessString) {
    Result r = load({"/f" + sample, "/d2"});
    EXPECT_EQ(r.code, 0);
    std::string secret = access_string();
    // An empty string is found at position 0 of any text, so without this stop a missing settings
    // line would look like a leaked access string.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(r.out.find(secret), std::string::npos);
    // One asterisk for each character: the length stays visible, the text does not.
    EXPECT_NE(r.out.find("\nOut :\t[c/r]\nIN :\t[?]\nOut :\t[" + std::string(secret.size(), '*') +
                         "/r]\nIN :\t[?]"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nOut :\t[%R1Q,93:0S1130000/r]\nIN :\t[%R1P,0,0]"), std::string::npos);
    EXPECT_NE(
        r.out.find("\nOut :\t[%R1Q,91/r]\nIN :\t[%R1P,0,0]\nOut :\t[%R1Q,2/r]\nIN :\t[%R1P,0,0]"),
        std::string::npos);
    // The search depends on the case of the letters: the dump writes "In", the trace "IN".
    EXPECT_EQ(r.out.find("In :\t["), std::string::npos);  // no dump
}

TEST_F(Miret, D3TracesAndDumps) {
    Result r = load({"/f" + sample, "/d3"});
    EXPECT_EQ(r.code, 0);
    // Both forms for the same request, the trace's pair of lines before the dump's.
    EXPECT_NE(r.out.find("\nOut :\t[RLF/r]\nIN :\t[RN]\nOut :\t[RLF]\nIn :\t[R(82),N(78),0]\nOK\n"),
              std::string::npos)
        << r.out;
}

TEST_F(Miret, TokenRules) {
    // Blanks, tabs, CR LF line ends, vertical tab and form feed separate tokens; Ctrl-Z ends the
    // file; a token of 1014 characters goes out whole, one of 1015 is not sent and counts as
    // not accepted.
    std::string t1014(1014, 'A');
    std::string t1015(1015, 'B');
    // The \x1A escape ends before the g only because g is no hexadecimal digit. A letter from a to
    // f in its place would be read as part of the escape and change the character.
    std::string tokens =
        dir.write("rules.tok", "a b\tc\r\n\r\n\v d\f e\n" + t1014 + "\n" + t1015 + "\nf\x1Ag h\n");
    Result r = load({"/f" + tokens});
    EXPECT_EQ(r.code, 0);
    // The token of 1015 characters is missing and f after it is there, so one that is too long
    // does not stop the file. Nothing after the Ctrl-Z arrives.
    EXPECT_EQ(flash(), "a\nb\nc\nd\ne\n" + t1014 + "\nf\n");
    // Eight tokens, numbered 0 to 7. The one that is too long has number 6, so the bell follows
    // 00006 and the count of 1 shows beside 00007.
    EXPECT_NE(r.out.find("\rLinenr.[00006], Not Ok [00000]\a\rLinenr.[00007], Not Ok [00001]\n"),
              std::string::npos)
        << r.out;
}

TEST_F(Miret, SeveralFilesAndTheEleventhIgnored) {
    std::vector<std::string> args;
    std::string expected;
    for (int i = 1; i <= 11; ++i) {
        // The eleventh file does exist and holds a token, so its absence from the flash shows the
        // limit and not a failed open.
        args.push_back("/f" + dir.write("f" + std::to_string(i), "T" + std::to_string(i) + "\n"));
        if (i <= 10) expected += "T" + std::to_string(i) + "\n";
    }
    args.push_back("/F" + dir.dir() + "/f12");  // ignored: it need not even exist
    Result r = load(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(flash(), expected);
    EXPECT_EQ(r.out.find("f11"), std::string::npos);
    // Standard output says nothing of them; standard error names them.
    EXPECT_EQ(r.err, "miret: only ten files are loaded; ignored: " + dir.dir() + "/f11, " +
                         dir.dir() + "/f12\n");
}

TEST_F(Miret, FileWithoutTokensSendsNothing) {
    // An empty file and one of white space only: each is reported done with the counters at
    // zero, and the load goes on.
    std::string empty = dir.write("empty.tok", "");
    std::string blank = dir.write("blank.tok", " \r\n\t\n");
    Result r = load({"/f" + empty, "/f" + blank, "/f" + sample});
    EXPECT_EQ(r.code, 0);
    // The line end comes straight after the first drawing of the counter. A single token would
    // have put a carriage return and a second drawing between them.
    for (const std::string& f : {empty, blank})
        EXPECT_NE(
            r.out.find(
                "Transfering File [" + f +
                "]\nLinenr.[00000], Not Ok [00000]\n---------------------------------- done.\n"),
            std::string::npos)
            << r.out;
    EXPECT_EQ(flash(), "S00600004844521B\nS1130000\n285F\nS9030000FC\n");
    // Said at the file check, before the instrument is erased.
    EXPECT_EQ(r.err, "miret: " + empty +
                         " holds no tokens: the instrument's flash will be erased and nothing "
                         "loaded from this file\nmiret: " +
                         blank +
                         " holds no tokens: the instrument's flash will be erased and nothing "
                         "loaded from this file\n");
}

TEST_F(Miret, FileThatCannotBeOpened) {
    // Missing, or opening but not readable as a file (a directory): refused before anything is
    // sent, with the system's reason on standard error.
    const std::pair<std::string, std::string> cases[] = {
        {dir.dir() + "/missing", "No such file or directory"},
        {dir.dir(), "Is a directory"},
    };
    for (const auto& [name, why] : cases) {
        // The device does not exist either: exit code 4 instead of 3 shows that the files are
        // checked before the port is opened. The readable sample stands first, so the later names
        // are checked as well.
        Result r =
            run_program(MIRET_BIN, {"/f" + sample, "/f" + name}, {{"MIRET_COM2", "/nonexistent"}});
        EXPECT_EQ(r.code, 4);
        EXPECT_EQ(r.out, "Can't open File [" + name + "]\n");
        EXPECT_EQ(r.err, "miret: " + name + ": " + why + "\n");
    }
}

// Where the access string is not found, the message names the places looked at, in order.
TEST_F(Miret, SettingsThatCannotBeUsedAreNamed) {
    std::string folder = dir.dir() + "/conf.d";
    std::filesystem::create_directory(folder);
    std::string keyless = dir.write("keyless.conf", "# no access here\n");
    struct Case {
        std::string config, err;
    } cases[] = {
        {folder, "miret: MIRET_CONFIG names " + folder +
                     ", which is a folder: name the settings file itself (for example " + folder +
                     "/miret.conf)\n"},
        {keyless, "miret: no access string in " + keyless +
                      ": add a line \"access = ...\" or set MIRET_ACCESS (looked at the variable "
                      "MIRET_ACCESS, then " +
                      keyless + " (MIRET_CONFIG))\n"},
    };
    for (const Case& c : cases) {
        // The arguments are valid and the device is not, so exit code 1 with this message can only
        // come from the settings, which are looked up before the port is opened.
        Result r = run_program(MIRET_BIN, {"/f" + sample},
                               {{"MIRET_CONFIG", c.config}, {"MIRET_COM2", "/nonexistent"}});
        EXPECT_EQ(r.code, 1) << c.config;
        EXPECT_EQ(r.out, "") << c.config;
        EXPECT_EQ(r.err, c.err);
        // miret-sim needs the same settings and ends with the same code; its wording is not
        // compared here.
        r = run_program(MIRET_SIM_BIN, {}, {{"MIRET_CONFIG", c.config}});
        EXPECT_EQ(r.code, 1) << c.config;
        EXPECT_EQ(r.out, "") << c.config;
    }
}

TEST(MiretSim, NamesAnUnknownOptionBeforeItsUsage) {
    // In each list the last argument is the one at fault, which is why args.back() can build the
    // expected message.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--bogus"}, {"--tokens", "x", "-t"}, {"--tokens"}}) {
        Result r = run_program(MIRET_SIM_BIN, args, {});
        EXPECT_EQ(r.code, 2);
        // Without a line end find gives npos, npos + 1 is 0, and first is empty: the comparison
        // below then fails instead of passing by chance.
        std::string first = r.err.substr(0, r.err.find('\n') + 1);
        EXPECT_EQ(first, args.back() == "--tokens"
                             ? "miret-sim: option '--tokens' needs a value\n"
                             : "miret-sim: unknown option '" + args.back() + "'\n");
        // "usage: miret-sim" has 16 characters; it must start right after the first line.
        EXPECT_EQ(r.err.compare(first.size(), 16, "usage: miret-sim"), 0) << r.err;
    }
}

// A pseudo-terminal carries bytes unchanged at any speed setting, so the garbage is miret-sim's
// own doing, from the speed set on this side. That is what lets the rate tests prove that miret
// changed its speed.
TEST(MiretSim, RequestAtTheWrongSpeedGetsGarbage) {
    Sim sim({});
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    int fd = open(sim.slave().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    tcgetattr(fd, &t);
    // Raw mode is needed for the reply to arrive as sent: line mode would hold back bytes that
    // have no line end, echo would send them back to the instrument, and stripping to seven bits
    // would clear the top bit tested below.
    cfmakeraw(&t);
    cfsetispeed(&t, B4800);
    cfsetospeed(&t, B4800);
    tcsetattr(fd, TCSANOW, &t);
    ASSERT_EQ(write(fd, "c\r\n", 3), 3);
    std::string got;
    pollfd p{fd, POLLIN, 0};
    // Ends at five bytes, at a closed line or after 5 s without a byte. The reply may come in
    // pieces, and one byte is enough for the checks.
    while (got.size() < 5 && poll(&p, 1, 5000) > 0) {
        char buf[16];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, std::size_t(n));
    }
    close(fd);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.find('?'), std::string::npos);
    EXPECT_EQ(got.find('\n'), std::string::npos);
    // The test of the bit holds whether char is signed or not.
    EXPECT_NE(got[0] & 0x80, 0);
}

struct UsageCase {
    std::string name;
    std::vector<std::string> args;
    friend std::ostream& operator<<(std::ostream& o, const UsageCase& c) { return o << c.name; }
};

class Usage : public Miret, public ::testing::WithParamInterface<UsageCase> {};

// Runs without an instrument. The output is the usage text alone, without the banner, so these
// arguments are refused before the connection check, unlike an unsupported rate.
TEST_P(Usage, TextAndCodeOne) {
    std::vector<std::string> args;
    // SAMPLE is replaced here because the parameters are built before the fixture, and with it the
    // file's path, exists.
    for (const std::string& a : GetParam().args) args.push_back(a == "SAMPLE" ? "/f" + sample : a);
    Result r = run_program(MIRET_BIN, args, {});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, USAGE);
}

// Where a case has SAMPLE the file is valid, so the other argument is the cause. NameTooLong has
// 256 characters after /f.
INSTANTIATE_TEST_SUITE_P(
    Args, Usage,
    ::testing::Values(UsageCase{"None", {}}, UsageCase{"PortOnly", {"/p1"}},
                      UsageCase{"FAlone", {"/f"}}, UsageCase{"BadLetter", {"SAMPLE", "/x1"}},
                      UsageCase{"NoSlash", {"SAMPLE", "sample.tok"}},
                      UsageCase{"UpperD", {"SAMPLE", "/D1"}},
                      UsageCase{"TooShort", {"SAMPLE", "/p"}},
                      UsageCase{"NameTooLong", {"SAMPLE", "/f" + std::string(256, 'n')}}),
    [](const auto& info) { return info.param.name; });

}  // namespace

// The log recipe (README, kavlo(1)): a sed that takes out each character with the backspace
// after it leaves miret's texts as the terminal showed them, "OK" where "failed" was.
TEST_F(Miret, TheLogRecipeLeavesTheTextsAsShown) {
    Sim sim({"--tokens", dir.dir() + "/flash.tok"});
    Result r = run_program(MIRET_BIN, {"/f" + sample}, {{"MIRET_COM2", sim.slave()}});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_NE(r.out.find("failed     \b"), std::string::npos) << "the text written over";
    std::string log = dir.write("run.log", r.out);
    Result text =
        run_program("/bin/sh", {"-c", "sed -e :a -e 's/[^\\x08]\\x08//' -e ta '" + log + "'"}, {});
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.out.find('\b'), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("failed"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Baud[9600].....OK"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Erase Flash \t\t\t: OK\n"), std::string::npos) << text.out;
}
