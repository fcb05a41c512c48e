/*
 * Reads the hub's settings, the access token and kavmask's cache folder from environment
 * variables. Each value falls back on the one before it: the home is settled first, the hub cache
 * is placed under it, and hubToken later looks for its file in the same home.
 */
#include "hub_settings.h"

#include <cstdlib>
#include <string_view>

#include "platform/files.h"

namespace {

// An unset variable and an empty one read the same, so both take the default.
std::string variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The hub's clients take HOME, as every XDG program does.
std::string cacheHome()
{
    if (const std::string xdg = variable("XDG_CACHE_HOME"); !xdg.empty())
        return xdg;
    return joinPath(variable("HOME"), ".cache");
}

bool truthy(std::string value)
{
    for (char& c : value)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return value == "1" || value == "true" || value == "yes" || value == "on";
}

}  // namespace

HubSettings hubSettingsFromEnvironment()
{
    HubSettings hub;
    hub.home = variable("HF_HOME");
    if (hub.home.empty())
        hub.home = joinPath(cacheHome(), "huggingface");
    hub.cache = variable("HF_HUB_CACHE");
    if (hub.cache.empty())
        hub.cache = joinPath(hub.home, "hub");
    hub.endpoint = variable("HF_ENDPOINT");
    if (hub.endpoint.empty())
        hub.endpoint = "https://huggingface.co";
    // fetch URLs are built by adding "/" and the repository, so trailing slashes would be doubled.
    while (hub.endpoint.size() > 1 && hub.endpoint.back() == '/')
        hub.endpoint.pop_back();
    hub.offline = truthy(variable("HF_HUB_OFFLINE"));
    return hub;
}

std::string hubToken(const HubSettings& hub)
{
    if (std::string token = variable("HF_TOKEN"); !token.empty())
        return token;
    const std::optional<std::vector<uint8_t>> file = readFileBytes(joinPath(hub.home, "token"));
    if (!file)
        return {};
    std::string token(file->begin(), file->end());
    // Cuts at the first line end, of either kind; with none, npos keeps the whole text.
    token = token.substr(0, token.find_first_of("\r\n"));
    while (!token.empty() && token.back() == ' ')
        token.pop_back();
    return token;
}

std::string kavmaskCacheDirectory()
{
    return joinPath(cacheHome(), "kavmask");
}
