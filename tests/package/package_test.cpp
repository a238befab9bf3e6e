// The Debian package: its file list and control fields, the installed
// program and engine library run from a scratch root (dpkg-deb -x, never
// installed on this machine; the program's proxy against the test bed's
// stand-in service and shadowsocks peer), lintian, the service unit under
// systemd-analyze, bash completion through bash-completion's own loader,
// zsh completion in an interactive zsh,
// and the manual page as man renders it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine_instance.h"
#include "engine/engine_library.h"
#include "loopback_probe.h"
#include "proxy/health_check.h"
#include "proxy_testbed.h"
#include "standin_fixture.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both values come from macros the build has to define. The version is compared with the control
// field, the output of both programs' --version and the manual page, so a bump that misses one of
// them fails a test here.
const std::string kPackage = VELMORA_PACKAGE_FILE;
const std::string kVersion = VELMORA_VERSION;

// A new map on each call, so a test may add its own variables without changing the next run. The
// C.UTF-8 locale keeps the tools' messages untranslated; the tests match their wording, and the
// sort order of completions depends on it too.
Env baseEnv() { return {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LANG", "C.UTF-8"}}; }

RunResult run(const std::vector<std::string>& argv, Env env = baseEnv()) {
    return runProgram(argv, env, std::nullopt, 120s);
}

// Splits at newlines and drops them. A final newline adds no empty last element, but an empty line
// in between is kept: "a\n\nb\n" gives "a", "" and "b". The zsh test needs this, as a command line
// with nothing offered yields an empty line that must hold its place.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The names listed under "Subcommands:" in a help text.
std::vector<std::string> subcommandsIn(const std::string& help) {
    std::vector<std::string> names;
    bool inside = false;
    for (const auto& line : lines(help)) {
        if (line == "Subcommands:") {
            inside = true;
        } else if (inside) {
            // The list ends at the first line not indented by two blanks, an empty line included,
            // so the entries of a later section are not taken for subcommands.
            if (line.rfind("  ", 0) != 0) break;
            // The name runs from column 2 to the next blank: in "  login   Log in" the blank is at
            // 7, so five characters are taken. With no blank after the name, the count becomes
            // huge and substr stops at the end of the line.
            names.push_back(line.substr(2, line.find(' ', 2) - 2));
        }
    }
    return names;
}

// Every command of a program as the words that name it ("vpn start"), read
// from its help and its command groups' help.
std::vector<std::vector<std::string>> commandPaths(const std::string& program) {
    std::vector<std::vector<std::string>> paths;
    // A list of work instead of recursion. It starts with the empty prefix, which stands for the
    // program's own --help, and each group found adds its members for a later round.
    std::vector<std::vector<std::string>> todo = {{}};
    while (!todo.empty()) {
        auto prefix = todo.back();
        todo.pop_back();
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), prefix.begin(), prefix.end());
        argv.push_back("--help");
        RunResult help = run(argv);
        // EXPECT and not ASSERT, because gtest's ASSERT macros can be used only in functions that
        // return void.
        EXPECT_EQ(help.status, 0) << help.err;
        auto subs = subcommandsIn(help.out);
        // Only a command without subcommands is a result: "vpn" is expanded, "vpn start" is kept.
        // The empty prefix is never returned, so callers may take path.back() and path.end() - 1
        // without a check.
        if (subs.empty() && !prefix.empty()) paths.push_back(prefix);
        for (const auto& s : subs) {
            auto next = prefix;
            next.push_back(s);
            todo.push_back(next);
        }
    }
    return paths;
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// gtest builds a new fixture object for each test, so each one unpacks the package into a scratch
// directory of its own. A test may therefore change the root, as the service unit test does,
// without disturbing the others.
class Package : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kPackage)) << kPackage << " was not built (the package_build test makes it)";
        // "dpkg-deb -x" only unpacks the files: no maintainer script runs and the machine's
        // package database stays as it was.
        RunResult x = run({"dpkg-deb", "-x", kPackage, root()});
        ASSERT_EQ(x.status, 0) << x.err;
    }

    std::string root() const { return scratch_.path() + "/root"; }
    // A directory for PATH with a stand-in velmora-cli that leaves the
    // file "ran" beside itself if anything runs it.
    std::string markingProgramDir() const {
        std::string bin = scratch_.path() + "/bin";
        fs::create_directories(bin);
        writeFile(bin + "/velmora-cli", "#!/bin/sh\ntouch " + bin + "/ran\n");
        // Without the execute bit a shell would pass this file over in its search of PATH, "ran"
        // could never appear, and the check that completion runs nothing would pass for the wrong
        // reason.
        fs::permissions(bin + "/velmora-cli", fs::perms::owner_all);
        return bin;
    }
    std::string cli() const { return root() + "/usr/bin/velmora-cli"; }

    ScratchDir scratch_;
};

TEST_F(Package, ListsEveryInstalledFileWithItsMode) {
    RunResult list = run({"dpkg-deb", "-c", kPackage});
    ASSERT_EQ(list.status, 0) << list.err;
    struct Entry {
        const char* path;
        const char* mode;
    };
    const Entry entries[] = {
        {"/usr/bin/velmora-cli", "-rwxr-xr-x"},
        {"/usr/bin/velmora-wg", "-rwxr-xr-x"},
        {"/usr/lib/velmora-cli/libvelmora_engine_go.so", "-rwxr-xr-x"},
        {"/usr/lib/velmora-cli/velmora-tunnel", "-rwxr-xr-x"},
        {"/usr/lib/systemd/system/velmora-vpn@.service", "-rw-r--r--"},
        {"/usr/share/bash-completion/completions/velmora-cli", "-rw-r--r--"},
        {"/usr/share/zsh/vendor-completions/_velmora-cli", "-rw-r--r--"},
        {"/usr/share/man/man1/velmora-cli.1.gz", "-rw-r--r--"},
        {"/usr/share/doc/velmora-cli/copyright", "-rw-r--r--"},
    };
    for (const auto& e : entries) {
        // dpkg-deb lists a path as "./usr/...", hence the literal dot before it. The inner replace
        // puts a backslash before "." and "@", so "velmora-vpn@.service" becomes
        // "velmora-vpn\@\.service" and its dot matches only a dot. Size and date fall under ".*";
        // mode, owner and path must match exactly.
        std::regex line(std::string("^") + e.mode + " root/root .* \\." + std::regex_replace(e.path, std::regex(R"([.@])"), R"(\$&)") + "$");
        bool found = false;
        for (const auto& l : lines(list.out)) found = found || std::regex_match(l, line);
        EXPECT_TRUE(found) << e.path << " (" << e.mode << ") not in:\n" << list.out;
    }
}

TEST_F(Package, ControlFieldsNameTheVersionAndThePackagesOfEveryLinkedLibrary) {
    RunResult f = run({"dpkg-deb", "-f", kPackage, "Package", "Version", "Architecture", "Depends", "Recommends"});
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_TRUE(contains(f.out, "Package: velmora-cli\n")) << f.out;
    EXPECT_TRUE(contains(f.out, "Version: " + kVersion + "\n")) << f.out;
    EXPECT_TRUE(contains(f.out, "Architecture: amd64\n")) << f.out;
    // The value is wrapped so that its first and last items look like the middle ones: "a, b"
    // becomes ", a, b,". A search for " name," then finds a whole package name wherever it stands,
    // and not the beginning of a longer one.
    std::string depends;
    for (const auto& l : lines(f.out))
        if (l.rfind("Depends: ", 0) == 0) depends = ", " + l.substr(9) + ",";
    EXPECT_TRUE(contains(depends, " ca-certificates,")) << depends;
    // The kill switch's library is loaded when needed, so no linked
    // library names it.
    EXPECT_TRUE(contains(f.out, "Recommends: libnftables1\n")) << f.out;

    // Each library a shipped ELF file needs belongs to a package the
    // package depends on (with a version, as dpkg-shlibdeps writes it).
    std::set<std::string> needed;
    for (const char* file : {"/usr/bin/velmora-cli", "/usr/bin/velmora-wg", "/usr/lib/velmora-cli/libvelmora_engine_go.so",
                             "/usr/lib/velmora-cli/velmora-tunnel"}) {
        RunResult elf = run({"readelf", "-d", root() + file});
        ASSERT_EQ(elf.status, 0) << elf.err;
        static const std::regex entry(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
        // Counted per file, because the set merges names the files share. A file that yields no
        // entry at all, for instance because readelf's wording no longer fits the pattern, fails
        // here instead of leaving its libraries unchecked.
        int count = 0;
        std::smatch m;
        for (const auto& l : lines(elf.out))
            if (std::regex_search(l, m, entry)) needed.insert(m[1]), ++count;
        EXPECT_GT(count, 0) << file;
    }
    ASSERT_GE(needed.size(), 10u);
    std::vector<std::string> query = {"dpkg-query", "-S"};
    // The leading "*" lets the pattern match under /lib as well as /usr/lib, since the package
    // database may record either for the same library.
    for (const auto& lib : needed) query.push_back("*/x86_64-linux-gnu/" + lib);
    RunResult owners = run(query);
    ASSERT_EQ(owners.status, 0) << owners.err;
    std::set<std::string> found;
    for (const auto& l : lines(owners.out)) {
        // A line reads like "libc6:amd64: /usr/lib/x86_64-linux-gnu/libc.so.6". The package name
        // ends at the first colon, or at a comma where several packages own the path, giving
        // "libc6"; the text after the last blank gives the file name "libc.so.6".
        std::string pkg = l.substr(0, l.find_first_of(":,"));
        std::string lib = fs::path(l.substr(l.rfind(' ') + 1)).filename();
        found.insert(lib);
        EXPECT_TRUE(contains(depends, " " + pkg + " (>= ")) << lib << " from " << pkg << "; Depends:" << depends;
    }
    // The loop above checks only the lines dpkg-query printed; this one makes sure that no needed
    // library was left out of them.
    for (const auto& lib : needed) EXPECT_TRUE(found.count(lib)) << lib << " has no package";
}

TEST_F(Package, TheInstalledProgramsRunFromTheScratchRoot) {
    RunResult help = run({cli(), "--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_TRUE(contains(help.out, "Subcommands:\n  login ")) << help.out;
    RunResult version = run({cli(), "--version"});
    EXPECT_EQ(version.out, "velmora-cli version " + kVersion + "\n");
    RunResult wg = run({root() + "/usr/bin/velmora-wg", "--version"});
    EXPECT_EQ(wg.status, 0) << wg.err;
    EXPECT_EQ(wg.out, "velmora-wg " + kVersion + "\n");
    // The tunnel program loads its libraries, and alone it only says why
    // it does nothing.
    RunResult tunnel = run({root() + "/usr/lib/velmora-cli/velmora-tunnel"});
    EXPECT_EQ(tunnel.status, 1) << tunnel.err;
    EXPECT_TRUE(contains(tunnel.err, "velmora-tunnel runs only as part of `velmora-cli vpn start`")) << tunnel.err;
}

TEST_F(Package, TheInstalledEngineLibraryLoadsAndServesASocksPort) {
    auto lib = engine::EngineLibrary::loadFrom({root() + "/usr/lib/velmora-cli/libvelmora_engine_go.so"});
    ASSERT_TRUE(lib) << lib.message();
    // The port is chosen at run time and written into the configuration, so the test does not
    // depend on a fixed port being free.
    int port = ephemeralPort();
    auto config = engine::EngineConfig::load(
        *lib.value(), R"({"log": {"loglevel": "error"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
                          std::to_string(port) +
                          R"(, "protocol": "socks", "settings": {"auth": "noauth"}}], "outbounds": [{"protocol": "freedom"}]})");
    ASSERT_TRUE(config) << config.message();
    auto instance = engine::EngineInstance::create(config.value());
    ASSERT_TRUE(instance) << instance.message();
    ASSERT_TRUE(instance.value().start()) << "start";
    EXPECT_TRUE(acceptsOn(port));
    instance.value().close();
    // The port must refuse connections as soon as close() has returned. The locals are destroyed
    // in reverse order, so the instance goes before the configuration and the library it was made
    // from.
    EXPECT_FALSE(acceptsOn(port));
}

TEST_F(Package, TheInstalledProgramStartsAProxyWithTheInstalledEngine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    ASSERT_TRUE(enterPrivateNetwork()) << "cannot enter a private network namespace";
    auto peers = ProxyPeers::start();
    ASSERT_TRUE(peers) << peers.message();
    auto standin = StandIn::start({"--auto-bind", "0"});
    ASSERT_TRUE(standin) << standin.message();
    Env env = standin.value().env();
    // Login and "proxy start" run as separate processes with the same HOME, so what login stores
    // there is found by the second, and the real home directory is not touched.
    env["HOME"] = scratch_.path();
    env["VELMORA_IP_ECHO_URL"] = peers.value()->echoUrl();
    RunResult login = runProgram({cli(), "login"}, env, std::nullopt, 90s);
    ASSERT_EQ(login.status, 0) << login.out << login.err;
    std::string catalogue = scratch_.path() + "/catalogue.json";
    writeFile(catalogue, peers.value()->catalogue({{"Germany", "shadowsocks"}}));
    ASSERT_TRUE(standin.value().control({"catalogue", "proxy", catalogue}));

    auto proxy = ProgramRun::start({cli(), "proxy", "start", "Germany"}, env);
    ASSERT_TRUE(proxy) << proxy.message();
    const std::string endpoint = "Socks5 proxy is running, use following endpoint: \033[32m127.0.0.1:1080\033[0m";
    std::string line;
    // The whole line has to match, colour codes included. The 120 s apply to each read, not to the
    // loop, and a failed read ends the test with the program's error output.
    while (line != endpoint) {  // past the engine's access log lines
        auto next = proxy.value()->readLine(120s);
        ASSERT_TRUE(next) << next.message() << proxy.value()->err();
        line = next.value();
    }
    auto body = proxy::GetUrlThroughSocks5Proxy(peers.value()->echoUrl(), "127.0.0.1:1080");
    ASSERT_TRUE(body) << body.message();
    EXPECT_EQ(body.value(), "127.0.0.1\n");
    // SIGINT is what Ctrl+C sends. The program has to treat it as a normal end and exit with
    // status 0 within 30 s.
    proxy.value()->signal(SIGINT);
    EXPECT_EQ(proxy.value()->wait(30s), 0) << proxy.value()->err();
}

TEST_F(Package, LintianFindsNoError) {
    RunResult lint = run({"lintian", "--fail-on", "error", kPackage});
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    // Checks the printed tags besides the exit status. Warnings do not fail the test; they are
    // only printed below.
    for (const auto& l : lines(lint.out)) EXPECT_NE(l.rfind("E: ", 0), 0u) << l;
    if (!lint.out.empty()) std::cout << "lintian:\n" << lint.out;
}

TEST_F(Package, TheServiceUnitPassesVerifyWithoutWarningsAndKeepsItsHardening) {
    // systemd-analyze resolves the unit's dependencies and its ExecStart in
    // the root: give it this machine's own units beside the package's.
    std::string units = root() + "/usr/lib/systemd/system";
    for (const auto& e : fs::directory_iterator("/usr/lib/systemd/system")) {
        fs::path target = units + "/" + e.path().filename().string();
        // Files already in the root are kept, so the package's own unit is never overwritten by an
        // installed one. is_regular_file() follows links: an alias is copied as the unit it points
        // to, while directories and units masked by a link to /dev/null are left out.
        if (e.is_regular_file() && !fs::exists(target)) fs::copy_file(fs::canonical(e.path()), target);
    }
    Env env = baseEnv();
    env["MANPATH"] = root() + "/usr/share/man";  // its Documentation= line
    RunResult verify = run({"systemd-analyze", "verify", "--root=" + root(), "velmora-vpn@Germany.service"}, env);
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_EQ(verify.err, "") << "warnings are faults too";

    // The threshold is given in tenths, so 30 means an exposure of 3.0, and a higher one makes the
    // command fail. Offline mode rates the unit file in the root without asking the running
    // service manager.
    RunResult security = run({"systemd-analyze", "security", "--offline=true", "--threshold=30",
                              "--root=" + root(), "velmora-vpn@Germany.service"});
    EXPECT_EQ(security.status, 0) << "exposure above 3.0:\n" << security.out << security.err;
    std::smatch m;
    if (std::regex_search(security.out, m, std::regex(R"(Overall exposure level for \S+: (\S+ \S+))")))
        std::cout << "systemd-analyze security: " << m[1] << "\n";
}

// One completion through bash-completion's loader, which finds the script
// under $XDG_DATA_DIRS; the words end with the one being completed.
std::string completeWith(const std::string& root, const std::vector<std::string>& words, const std::string& bin) {
    // The script does by hand what bash does on Tab. "complete -p" prints the registration, and
    // sed takes the function name after -F from it. For the words "vpn" and "s", COMP_WORDS is
    // (velmora-cli vpn s) and COMP_CWORD is 2, so the function gets "s" as the current word and
    // "vpn" as the previous one. The replies come out sorted, each followed by a blank; with no
    // reply printf still prints one newline, so "nothing offered" reads as a single blank.
    std::vector<std::string> argv = {"bash", "-c", R"(
        set -u
        source /usr/share/bash-completion/bash_completion
        __load_completion velmora-cli || { echo "no completion found" >&2; exit 3; }
        compspec=$(complete -p velmora-cli) || exit 4
        fn=$(sed -n 's/.* -F \([^ ]*\) .*/\1/p' <<<"$compspec")
        COMP_WORDS=(velmora-cli "$@"); COMP_CWORD=$#
        COMP_LINE="velmora-cli $*"; COMP_POINT=${#COMP_LINE}
        COMPREPLY=()
        "$fn" velmora-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
    )", "complete"};
    // The "complete" that ends the list above becomes $0 of the script, so these words start at $1
    // and "$@" holds them all.
    argv.insert(argv.end(), words.begin(), words.end());
    Env env = baseEnv();
    env["XDG_DATA_DIRS"] = root + "/usr/share";
    env["PATH"] = bin + ":" + env["PATH"];
    // The loader also looks below the home directory, and a completion script of the user's there
    // could be used in place of the package's.
    env["HOME"] = bin;
    RunResult r = run(argv, env);
    EXPECT_EQ(r.status, 0) << joined(words) << ": " << r.err;
    return r.out;
}

TEST_F(Package, BashCompletionOffersCommandsSubcommandsAndFlagsWithoutRunningTheProgram) {
    std::string bin = markingProgramDir();

    struct Case {
        std::vector<std::string> words;
        std::string offered;
    };
    const Case cases[] = {
        {{""}, "login logout proxy status vpn "},
        {{"vpn", "s"}, "start stop "},
        {{"proxy", ""}, "list start "},
        {{"proxy", "s"}, "start "},
        {{"vpn", "stop", ""}, " "},
        {{"--port", "1090", "vpn", "l"}, "list "},
        {{"-c", "DE", "pro"}, "proxy "},
        {{"vpn", "start", ""}, " "},
        {{"--po"}, "--port "},
        {{"--port", ""}, " "},
        {{"vpn", "-"}, "--help -h "},
        {{"status", ""}, " "},
    };
    for (const auto& c : cases) EXPECT_EQ(completeWith(root(), c.words, bin), c.offered) << joined(c.words);

    // Whatever the program's help lists is offered, group by group.
    for (const auto& path : commandPaths(cli())) {
        // The last word is replaced by an empty one to ask what can follow the group: "vpn start"
        // is tested by completing "vpn ", and "login" by completing an empty line.
        std::vector<std::string> words(path.begin(), path.end() - 1);
        words.push_back("");
        EXPECT_TRUE(contains(" " + completeWith(root(), words, bin), " " + path.back() + " ")) << joined(path);
    }
    EXPECT_FALSE(fs::exists(bin + "/ran")) << "completion ran the program";
}

// Completions in one interactive zsh on a pseudo terminal, with the
// package's completion directory first on $fpath (tests/package/zsh_complete.zsh):
// for each line, the words offered, sorted, separated by blanks.
std::vector<std::string> zshCompleteWith(const std::string& root, const std::vector<std::string>& commandLines,
                                         const std::string& bin) {
    std::vector<std::string> argv = {"zsh", "-f", std::string(VELMORA_SOURCE_DIR) + "/tests/package/zsh_complete.zsh",
                                     root + "/usr/share/zsh/vendor-completions"};
    argv.insert(argv.end(), commandLines.begin(), commandLines.end());
    Env env = baseEnv();
    env["PATH"] = bin + ":" + env["PATH"];
    env["HOME"] = bin;
    RunResult r = runProgram(argv, env, std::nullopt, 120s);
    EXPECT_EQ(r.status, 0) << r.err;
    auto offered = lines(r.out);
    EXPECT_EQ(offered.size(), commandLines.size()) << r.out;
    // Makes the result as long as the input even if the script printed too few lines, so the
    // caller can index both alike after the failed check above.
    offered.resize(commandLines.size());
    return offered;
}

TEST_F(Package, ZshCompletionOffersCommandsSubcommandsAndFlagsWithoutRunningTheProgram) {
    std::string bin = markingProgramDir();

    struct Case {
        std::string line;
        std::string offered;
    };
    std::vector<Case> cases = {
        {"", "login logout proxy status vpn"},
        {"vpn s", "start stop"},
        {"--port 1090 proxy ", "list start"},
        {"vpn stop ", ""},
        {"--po", "--port"},
        {"-", "--country --help --port --version -c -h -p -v"},
        {"vpn start ", ""},
        {"status ", ""},
    };
    // And whatever the program's help lists, group by group.
    const auto paths = commandPaths(cli());
    for (const auto& path : paths) {
        std::vector<std::string> group(path.begin(), path.end() - 1);
        // "offers " marks a case where the word only has to be among those offered; the fixed
        // cases above compare the full list. The blank after the group starts a new, empty word:
        // without it zsh would complete "vpn" itself.
        cases.push_back({joined(group) + (group.empty() ? "" : " "), "offers " + path.back()});
    }
    std::vector<std::string> commandLines;
    for (const auto& c : cases) commandLines.push_back(c.line);
    // All lines go through one call, so zsh and its completion system start only once.
    auto offered = zshCompleteWith(root(), commandLines, bin);
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        if (c.offered.rfind("offers ", 0) == 0)
            EXPECT_TRUE(contains(" " + offered[i] + " ", " " + c.offered.substr(7) + " ")) << c.line << ": " << offered[i];
        else
            EXPECT_EQ(offered[i], c.offered) << "\"" << c.line << "\"";
    }
    EXPECT_FALSE(fs::exists(bin + "/ran")) << "completion ran the program";
}

TEST_F(Package, TheManualPageRendersAndNamesEveryCommandFlagSettingAndFile) {
    Env env = baseEnv();
    // Fixes the page width whatever terminal the test runs in; the line length check at the end
    // relies on it.
    env["MANWIDTH"] = "80";
    RunResult man = run({"man", "--warnings", "-l", root() + "/usr/share/man/man1/velmora-cli.1.gz"}, env);
    ASSERT_EQ(man.status, 0) << man.err;
    EXPECT_EQ(man.err, "") << "groff warnings";
    const std::string& page = man.out;

    std::vector<std::string> wanted = {"NAME", "SYNOPSIS", "COMMANDS", "OPTIONS", "ENVIRONMENT", "FILES",
                                       "EXIT STATUS", "EXAMPLES", "--port", "--country", "--help", "--version",
                                       "~/.velmora-config.json", "/run/velmora-cli/tunnel.json",
                                       "/etc/resolv.conf.velmora-saved", "VELMORA_TUNNEL_DNS",
                                       "/usr/lib/velmora-cli/velmora-tunnel",
                                       "velmora-cli " + kVersion};
    for (const auto& path : commandPaths(cli())) wanted.push_back(joined(path));
    // Every setting the program reads.
    std::string settings = readFile(std::string(VELMORA_SOURCE_DIR) + "/src/platform/settings.cpp");
    // Takes the setting names from the source text, so a setting added there without a place in
    // the manual fails the test. Only a quoted name made up wholly of capitals and underscores
    // after the prefix is seen; one with a digit would be passed over.
    static const std::regex name("\"(VELMORA_[A-Z_]+)\"");
    for (std::sregex_iterator it(settings.begin(), settings.end(), name), end; it != end; ++it)
        wanted.push_back((*it)[1]);
    // The fixed list has 18 entries, so at least eight more must come from the help texts and the
    // source. This catches a scan that silently found next to nothing.
    EXPECT_GT(wanted.size(), 25u);
    // The text is searched as rendered, so a command such as "vpn start" has to stand unbroken on
    // one line somewhere in the page.
    for (const auto& w : wanted) EXPECT_TRUE(contains(page, w)) << w << " missing from:\n" << page;
    // size() counts bytes, so a character outside ASCII counts as more than one column here.
    for (const auto& l : lines(page)) EXPECT_LE(l.size(), 80u) << l;
}

}  // namespace
}  // namespace velmora::test
