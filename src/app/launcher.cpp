#include "app/launcher.hpp"

#include <optional>

#include "core/guard.hpp"
#include "platform/paths.hpp"
#include "platform/platform.hpp"

namespace kestrune {
namespace {

struct OptionDef {
    const char* name;
    bool takes_value;
    const char* metavar;
    const char* help;  // nullptr: not listed
};

const OptionDef OPTIONS[] = {
    {"--api", true, "API", ""},
    {"--xray", true, "XRAY", ""},
    {"--recover-proxy", false, nullptr, "Restore any recorded proxy settings and exit"},
    {"--uninstall-cleanup", false, nullptr, nullptr},
    {"--background", false, nullptr, "Start with the main window hidden (as at login)"},
};

std::string program_name(const std::vector<std::string>& args) {
    if (args.empty()) return "kestrune";
    std::string path = args[0];
    // Both separators are searched for, so a Windows path is cut down to its last part as well.
    auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string usage_line(const std::string& prog) {
    return "usage: " + prog + " [-h] [--api API] [--xray XRAY] [--recover-proxy] [--background]\n";
}

std::string help_text(const std::string& prog) {
    std::string text = usage_line(prog);
    text += "\nLaunch the Kestrune desktop client.\n\noptions:\n";
    text += "  -h, --help       show this help message and exit\n";
    text += "  --api API\n";
    text += "  --xray XRAY\n";
    text += "  --recover-proxy  Restore any recorded proxy settings and exit\n";
    text += "  --background     Start with the main window hidden (as at login)\n";
    return text;
}

// Resolves a long option written in full or as an unambiguous prefix.
std::optional<const OptionDef*> find_option(const std::string& name, std::string& error) {
    std::vector<const OptionDef*> matches;
    for (const auto& def : OPTIONS) {
        std::string full = def.name;
        // A full match wins at once, even if the name were also the start of a longer option. The
        // size test below keeps a bare "--" from matching every row.
        if (full == name) return &def;
        if (name.size() > 2 && full.compare(0, name.size(), name) == 0) matches.push_back(&def);
    }
    if (matches.size() == 1) return matches[0];
    if (matches.size() > 1) {
        // Set for an ambiguous prefix alone. An unknown name returns nullopt with the error still
        // empty, which is how parse_options tells the two apart.
        error = "ambiguous option: " + name + " could match";
        for (std::size_t i = 0; i < matches.size(); ++i) error += std::string(i ? ", " : " ") + matches[i]->name;
    }
    return std::nullopt;
}

}  // namespace

int parse_options(const std::vector<std::string>& args, LaunchOptions& options, std::string& out, std::string& err) {
    const std::string prog = program_name(args);
    std::vector<std::string> unrecognised;
    auto fail = [&](const std::string& message) {
        err = usage_line(prog) + prog + ": error: " + message + "\n";
        return 2;
    };
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help" || (arg.size() > 2 && std::string("--help").rfind(arg, 0) == 0)) {
            out = help_text(prog);
            return 0;
        }
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            unrecognised.push_back(arg);
            continue;
        }
        auto eq = arg.find('=');
        std::string name = arg.substr(0, eq);
        std::string error;
        auto def = find_option(name, error);
        if (!def) {
            if (!error.empty()) return fail(error);
            unrecognised.push_back(arg);
            continue;
        }
        const OptionDef& option = **def;
        std::string value;
        if (option.takes_value) {
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
            } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
                value = args[++i];
            } else {
                return fail(std::string("argument ") + option.name + "/" + option.metavar + ": expected one argument");
            }
            (std::string(option.name) == "--api" ? options.api : options.xray) = value;
        } else {
            if (eq != std::string::npos)
                return fail(std::string("argument ") + option.name + ": ignored explicit argument '" +
                            arg.substr(eq + 1) + "'");
            const std::string flag = option.name;
            (flag == "--recover-proxy" ? options.recover_proxy
             : flag == "--background"  ? options.background
                                       : options.uninstall_cleanup) = true;
        }
    }
    if (!unrecognised.empty()) {
        std::string list;
        for (const auto& a : unrecognised) list += (list.empty() ? "" : " ") + a;
        return fail("unrecognized arguments: " + list);
    }
    return -1;
}

int launch(const std::vector<std::string>& args, WindowMode window) {
    if (!platform::supported_system()) {
        platform::write_stderr_line("Kestrune requires Windows or macOS.");
        return 1;
    }
    if (args.size() == 2 && args[1] == "--guard") return guard_main();

    LaunchOptions options;
    options.api = platform::packaged_build() ? KESTRUNE_OFFICIAL_ORIGIN : "http://127.0.0.1:18080";
    options.xray = platform::default_core_path();
    std::string out, err;
    int code = parse_options(args, options, out, err);
    if (code >= 0) {
        if (!out.empty()) platform::write_stdout(out);
        if (!err.empty()) platform::write_stderr_text(err);
        return code;
    }
    if (options.recover_proxy || options.uninstall_cleanup) return run_maintenance(options.uninstall_cleanup);
    if (!window) {
        platform::tell_user("Kestrune 守护进程由 Kestrune 自动启动，不需要单独运行。请打开 Kestrune。");
        return 2;
    }
    return window(options.api, options.xray, options.background);
}

}  // namespace kestrune
