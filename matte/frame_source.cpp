#include "frame_source.h"

#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/name_order.h"
#include "platform/video_library.h"

namespace {

class FolderFrames final : public FrameSource {
public:
    FolderFrames(std::string directory, std::vector<std::string> names)
        : directory_(std::move(directory)), names_(std::move(names))
    {
    }
    int64_t count() const override { return static_cast<int64_t>(names_.size()); }
    std::string unreadable(int64_t index) const override { return "đọc lỗi " + names_[static_cast<size_t>(index)]; }
    std::string framePath(int64_t index) const override
    {
        return joinPath(directory_, names_[static_cast<size_t>(index)]);
    }
    void startAt(int64_t) override {}
    std::optional<RgbImage> inTurn(int64_t index) override { return decodeImageFile(framePath(index)); }
    std::optional<RgbImage> again(int64_t index) override { return decodeImageFile(framePath(index)); }
    bool readsAgainCheaply() const override { return true; }

private:
    std::string directory_;
    std::vector<std::string> names_;
};

}  // namespace

std::unique_ptr<FrameSource> framesOfFolder(const std::string& directory)
{
    std::vector<std::string> names;
    for (std::string& name : listDirectory(directory))
        if (name.ends_with(".jpg") || name.ends_with(".png"))
            names.push_back(std::move(name));
    if (names.empty())
        return nullptr;
    sortNames(names);
    return std::make_unique<FolderFrames>(directory, std::move(names));
}

std::unique_ptr<FrameSource> framesOfVideo(const std::string& path, int decoderThreads)
{
    std::string failure;
    const OpenVideo open = videoOpener(failure);
    if (!open)
        throw VideoUnusable{"không tải được thư viện video " + failure};
    VideoOpening opening;
    open(path.c_str(), decoderThreads, &opening);
    if (!opening.failure.empty())
        throw VideoUnusable{opening.failure};
    return std::move(opening.frames);
}
