#pragma once

// Fetching a model's files from the model hub into its standard cache, as
// the hub's own clients lay it out, so that each finds what the other
// fetched: blobs/ETAG, snapshots/COMMIT/PATH linked to them, refs/REVISION
// holding the commit, .no_exist/COMMIT/PATH for a file the hub does not
// have. The transfers go through the HTTP module (http_transfer.h).

#include <string>
#include <vector>

#include "hub_settings.h"

struct HubFile {
    std::string path;       // in the repository: "onnx/model.onnx"
    bool needed = true;     // else its absence is noted, not an error
};

struct HubFetch {
    HubSettings hub;
    std::string token;      // sent to the hub's host only; never printed
    std::string repo;       // "org/name"
    std::string revision;   // a branch, tag or commit
    std::vector<HubFile> files;
    bool progress = false;  // a progress line on standard error
};

struct HubFetchOutcome {
    std::string commit;   // the revision's commit, once known
    std::string failure;  // empty when every needed file is in the cache
};

// Each file is downloaded under blobs/ETAG.incomplete, resumed from what
// a cut download left there, checked against its sha256 where its ETag is
// one, and only then given its final name, and the revision's ref is
// written last: a killed fetch leaves nothing under a final name. With
// HF_HUB_OFFLINE, only the cache is looked at. Throws std::bad_alloc when
// memory runs out.
HubFetchOutcome fetchFromHub(const HubFetch& fetch);
