#pragma once

// Where the model hub's standard clients keep and fetch models, from the
// environment they all read: HF_HOME, HF_HUB_CACHE, HF_ENDPOINT,
// HF_HUB_OFFLINE and HF_TOKEN (or the token file `hf auth login` writes).

#include <string>

struct HubSettings {
    std::string cache;     // $HF_HUB_CACHE, else $HF_HOME/hub, else ~/.cache/huggingface/hub
    std::string endpoint;  // $HF_ENDPOINT, else https://huggingface.co
    bool offline = false;  // HF_HUB_OFFLINE set to 1, true, yes or on
    std::string home;      // $HF_HOME, else ~/.cache/huggingface
};

HubSettings hubSettingsFromEnvironment();

// $HF_TOKEN, else the first line of $HF_HOME/token; empty for none. Only
// fetching reads it, and nothing prints it.
std::string hubToken(const HubSettings& hub);

// kavmask's own cache, beside the hub's: $XDG_CACHE_HOME/kavmask, else
// ~/.cache/kavmask.
std::string kavmaskCacheDirectory();
