// What kavmask reads of a model folder it is given, before the runtime
// does: the image processor's JSON and the ONNX graph's last operator.
// Any bytes are refused or read within their bounds (AddressSanitizer
// watches); what is accepted is usable: a processor's deviations are
// never zero, its numbers finite.
#include <cmath>
#include <string_view>

#include "platform/model/image_processor.h"
#include "platform/model/onnx_graph.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static_cast<void>(operatorMakingFirstOutput(std::span<const uint8_t>(data, size)));
    std::string failure;
    const std::optional<ImageProcessor> processor =
        parseImageProcessor(std::string_view(reinterpret_cast<const char*>(data), size), failure);
    if (processor) {
        for (size_t c = 0; c < 3; ++c)
            if (processor->std[c] == 0 || !std::isfinite(processor->std[c]) || !std::isfinite(processor->mean[c]))
                __builtin_trap();
        if (!(processor->rescale > 0) || processor->width < 0 || processor->height < 0)
            __builtin_trap();
    }
    return 0;
}
