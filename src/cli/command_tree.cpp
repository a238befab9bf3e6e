#include "cli/command_tree.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>

#include "platform/logger.h"
#include "platform/port_text.h"
#include "platform/settings.h"

namespace velmora::cli {
namespace {

// Puts the application's own usage text where the framework would print
// its generated usage line.
class Formatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App* app, std::string name) const override {
        if (app->get_parent() == nullptr) return std::string(kUsageText) + "\n";
        return CLI::Formatter::make_usage(app, std::move(name));
    }
};

// Decimal digits only, 1-65535: the framework alone would take "010" as
// octal, "0x10" as hex and "-5" as a number.
std::string checkPort(const std::string& text) {
    auto port = parseDecimalPort(text);
    if (!port) return "invalid value \"" + text + "\" for flag -port: " + port.message();
    return {};
}

struct ParsedFlags {
    std::string port = "1080";
    std::string country;
};

struct Leaf {
    const char* name;
    const char* usage;
    Handler Handlers::*handler;
};

}  // namespace

config loadConfig(const CommandContext& c) {
    config cfg;
    cfg.Port = c.port();
    cfg.Country = c.country();
    return cfg;
}

int runApp(const std::vector<std::string>& args, const Handlers& handlers) {
    CLI::App app(kUsage, kAppName);
    app.formatter(std::make_shared<Formatter>());
    app.set_version_flag("--version,-v", std::string(kAppName) + " version " + kVersion);
    app.require_subcommand(0, 1);

    ParsedFlags flags;
    app.add_option("-p,--port", flags.port, "socks5 proxy port")
        ->envname("PORT")
        ->check(checkPort, "PORT")
        ->capture_default_str();
    app.add_option("-c,--country", flags.country, "country code")->envname("COUNTRY");

    // The chosen leaf and its words after the flags.
    const Leaf* chosen = nullptr;
    CLI::App* chosenApp = nullptr;

    auto addLeaf = [&](CLI::App* parent, const Leaf& leaf) {
        CLI::App* sub = parent->add_subcommand(leaf.name, leaf.usage);
        // The first positional ends flag parsing; every later word,
        // dash-words included, is a positional argument.
        sub->prefix_command();
        sub->callback([&chosen, &chosenApp, &leaf, sub] {
            chosen = &leaf;
            chosenApp = sub;
        });
    };

    static const Leaf kLogin{"login", "login to Velmora", &Handlers::login};
    static const Leaf kLogout{"logout", "logout from Velmora", &Handlers::logout};
    static const Leaf kVpnList{"list", "List available countries", &Handlers::listVPNs};
    static const Leaf kVpnStart{"start", "Start vpn connection", &Handlers::connectVPN};
    static const Leaf kVpnStop{"stop", "Stop the running vpn connection", &Handlers::stopVPN};
    static const Leaf kProxyList{"list", "List available countries", &Handlers::listProxies};
    static const Leaf kProxyStart{"start", "Start proxy connection", &Handlers::connectProxy};
    static const Leaf kStatus{"status", "Show the running VPN tunnel", &Handlers::status};

    addLeaf(&app, kLogin);
    addLeaf(&app, kLogout);
    CLI::App* vpn = app.add_subcommand("vpn", "connect to Velmora using VPN (Wireguard)");
    vpn->require_subcommand(0, 1);
    addLeaf(vpn, kVpnList);
    addLeaf(vpn, kVpnStart);
    addLeaf(vpn, kVpnStop);
    CLI::App* proxy = app.add_subcommand("proxy", "connect to Velmora using proxy (shadowsocks, vmess)");
    proxy->require_subcommand(0, 1);
    addLeaf(proxy, kProxyList);
    addLeaf(proxy, kProxyStart);
    addLeaf(&app, kStatus);
    // Set after the subcommands so that only the application's help has it.
    app.footer(std::string("DESCRIPTION:\n  ") + kDescription);

    std::vector<std::string> reversed(args.rbegin(), args.rend() - (args.empty() ? 0 : 1));
    auto reject = [&](const CLI::App& where, const std::string& message) {
        std::cerr << where.help();
        log::line(message);
        return 1;
    };
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return reject(app, e.what());
    }

    if (chosen == nullptr) {
        // A group without a subcommand, or no command at all: show help.
        const CLI::App* shown = &app;
        for (CLI::App* group : {vpn, proxy})
            if (group->parsed()) shown = group;
        std::cout << shown->help();
        return 0;
    }

    std::vector<std::string> positionals = chosenApp->remaining();
    if (!positionals.empty() && positionals.front().size() > 1 && positionals.front()[0] == '-')
        return reject(*chosenApp, "flag provided but not defined: " + positionals.front());

    // A malformed VELMORA_* value ends the command before its handler
    // changes or asks anything.
    if (const Result<Settings>& read = processSettings(); !read) {
        log::line(read.message());
        return 1;
    }
    CommandContext ctx(std::move(positionals), std::stoi(flags.port), flags.country);
    config cfg = loadConfig(ctx);
    const Handler& handler = handlers.*(chosen->handler);
    Status st = handler ? handler(ctx, cfg) : Status(Error("command not available"));
    if (st) return 0;
    // The one place a run turns an error into its exit status.
    if (!st.error().reported()) log::line(st.message());
    return 1;
}

}  // namespace velmora::cli
