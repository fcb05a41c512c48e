// OpenCV's images on kavmask's frame buffers (memory.h), apart from the
// buffers themselves, which the video reader takes without OpenCV.

#include <memory>
#include <opencv2/core/mat.hpp>

#include "memory.h"

namespace {

// OpenCV's own allocator, but for where the buffer comes from.
class FrameBufferMats final : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag,
                           cv::UMatUsageFlags) const override
    {
        size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; i--) {
            if (step) {
                if (data && step[i] != cv::Mat::AUTO_STEP) {
                    CV_Assert(total <= step[i]);
                    total = step[i];
                } else {
                    step[i] = total;
                }
            }
            total *= static_cast<size_t>(sizes[i]);
        }
        auto* u = std::make_unique<cv::UMatData>(this).release();  // OpenCV takes it back through deallocate
        u->data = u->origdata = data ? static_cast<uchar*>(data) : static_cast<uchar*>(takeFrameBuffer(total));
        u->size = total;
        if (data)
            u->flags |= cv::UMatData::USER_ALLOCATED;
        return u;
    }
    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }
    void deallocate(cv::UMatData* u) const override
    {
        if (!u)
            return;
        if (!(u->flags & cv::UMatData::USER_ALLOCATED))
            giveBackFrameBuffer(u->origdata, u->size);
        std::unique_ptr<cv::UMatData> owned(u);
    }
};

}  // namespace

void openCvUsesFrameBuffers()
{
    // Never destroyed: images may be let go while the process exits.
    static FrameBufferMats& allocator = *std::make_unique<FrameBufferMats>().release();
    cv::Mat::setDefaultAllocator(&allocator);
}
