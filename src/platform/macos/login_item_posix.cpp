// The login item on the macOS family: a launch agent of the user,
// ~/Library/LaunchAgents/{bundle identifier}.plist, which launchd reads at the next login. It is
// not loaded now: loading an agent that runs at load would start a second client at once.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/utf8.hpp"
#include "platform/login_item.hpp"
#include "platform/macos/macos_family.hpp"
#include "platform/platform.hpp"
#include "platform/stored_file.hpp"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* LABEL = KESTRUNE_MACOS_BUNDLE_ID;
constexpr const char* AGENT_FILE = KESTRUNE_MACOS_BUNDLE_ID ".plist";

fs::path agents_folder() { return fs::path(macos::home_folder()) / "Library" / "LaunchAgents"; }
fs::path agent_file() { return agents_folder() / AGENT_FILE; }

std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string agent_plist(const std::string& executable) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "\t<key>Label</key>\n"
           "\t<string>" +
           escaped(LABEL) +
           "</string>\n"
           "\t<key>ProgramArguments</key>\n"
           "\t<array>\n"
           "\t\t<string>" +
           escaped(executable) +
           "</string>\n"
           "\t\t<string>--background</string>\n"
           "\t</array>\n"
           "\t<key>RunAtLoad</key>\n"
           "\t<true/>\n"
           "\t<key>ProcessType</key>\n"
           "\t<string>Interactive</string>\n"
           "</dict>\n"
           "</plist>\n";
}

// The text of an XML element's content with the five entities and character references read.
std::optional<std::string> unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        const std::size_t end = text.find(';', i);
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view entity = text.substr(i + 1, end - i - 1);
        if (entity == "amp") out += '&';
        else if (entity == "lt") out += '<';
        else if (entity == "gt") out += '>';
        else if (entity == "quot") out += '"';
        else if (entity == "apos") out += '\'';
        else if (entity.size() > 1 && entity[0] == '#') {
            const bool hex = entity[1] == 'x';
            const std::string digits(entity.substr(hex ? 2 : 1));
            if (digits.empty() ||
                digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos ||
                digits.size() > 6)
                return std::nullopt;
            utf8::append(out, static_cast<std::uint32_t>(std::stoul(digits, nullptr, hex ? 16 : 10)));
        } else {
            return std::nullopt;
        }
        i = end + 1;
    }
    return out;
}

// The next element of `xml` from `at` on, skipping white space: its tag (with any "/" of an
// empty element) and its content. Enough of XML for the dictionaries this client writes and
// the usual tools rewrite; anything else is simply not recognised.
struct Element {
    std::string tag;
    std::string_view content;
};
std::optional<Element> next_element(std::string_view xml, std::size_t& at) {
    while (at < xml.size() && std::strchr(" \t\r\n", xml[at])) ++at;
    if (at >= xml.size() || xml[at] != '<') return std::nullopt;
    const std::size_t close = xml.find('>', at);
    if (close == std::string_view::npos) return std::nullopt;
    std::string tag(xml.substr(at + 1, close - at - 1));
    at = close + 1;
    if (!tag.empty() && tag.back() == '/') return Element{tag, {}};
    const std::string end = "</" + tag + ">";
    const std::size_t finish = xml.find(end, at);
    if (finish == std::string_view::npos) return std::nullopt;
    Element element{tag, xml.substr(at, finish - at)};
    at = finish + end.size();
    return element;
}

struct Agent {
    std::vector<std::string> arguments;
    bool run_at_load = false;
};

// The launch agent's arguments and whether it runs at load; nothing for a file that is not a
// plist dictionary of this form (a binary plist, say).
std::optional<Agent> read_agent(std::string_view xml) {
    const std::size_t dict = xml.find("<dict>");
    if (dict == std::string_view::npos) return std::nullopt;
    Agent agent;
    std::size_t at = dict + 6;
    while (auto key = next_element(xml, at)) {
        if (key->tag != "key") break;
        auto value = next_element(xml, at);
        if (!value) return std::nullopt;
        if (key->content == "RunAtLoad") agent.run_at_load = value->tag == "true/";
        if (key->content != "ProgramArguments") continue;
        if (value->tag != "array") return std::nullopt;
        std::size_t item_at = 0;
        while (auto item = next_element(value->content, item_at)) {
            if (item->tag != "string") return std::nullopt;
            auto text = unescaped(item->content);
            if (!text) return std::nullopt;
            agent.arguments.push_back(*text);
        }
    }
    return agent;
}

}  // namespace

bool login_item_registered() {
    try {
        const auto bytes = native_file_ops().read_file(agent_file().string());
        if (!bytes) return false;
        const auto agent = read_agent(*bytes);
        return agent && agent->run_at_load &&
               agent->arguments == std::vector<std::string>{executable_path(), "--background"};
    } catch (const IoError&) {
        return false;
    }
}

void set_login_item(bool on) {
    if (!on) return remove_login_item();
    const std::string executable = executable_path();
    if (executable.empty()) throw IoError("the client's own path is not known");
    const fs::path folder = agents_folder();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw IoError("cannot create " + folder.string() + ": " + ec.message());
    const std::string target = agent_file().string();
    // Replaced in one step, also over an agent that names another program.
    atomic_replace(native_file_ops(), target, agent_plist(executable));
    // Readable by all as launch agents are, writable by the user alone.
    if (::chmod(target.c_str(), 0644) != 0)
        throw IoError("cannot set the mode of " + target + ": " + std::strerror(errno));
}

void remove_login_item() { native_file_ops().remove_file(agent_file().string()); }

}  // namespace kestrune::platform
