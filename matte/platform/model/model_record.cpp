/*
 * Joins two sources in one record: the processor's JSON gives size, filter and normalisation, the
 * graph's operator tells how to read the output. The JSON is settled first, so when both are bad
 * the failure names the JSON.
 */
#include "model_record.h"

#include "image_processor.h"
#include "onnx_graph.h"
#include "platform/files.h"

std::optional<ModelRecord> recordOfModel(const std::string& file, const std::string& processorConfig,
                                         std::string& failure)
{
    const std::optional<std::vector<uint8_t>> config = readFileBytes(processorConfig);
    // Stands as the reason when the file cannot be read, since the parser, which is handed the
    // same string, then does not run.
    std::string why = "không đọc được " + processorConfig;
    const std::optional<ImageProcessor> processor =
        config ? parseImageProcessor({reinterpret_cast<const char*>(config->data()), config->size()}, why)
               : std::nullopt;
    if (!processor) {
        failure = processorConfig + " sai: " + why;
        return std::nullopt;
    }
    ModelRecord record;
    record.file = file;
    record.inputWidth = processor->width;
    record.inputHeight = processor->height;
    record.filter = processor->filter;
    record.rescale = processor->rescale;
    record.mean = processor->mean;
    record.std = processor->std;
    // A sigmoid at the graph's end gives values from 0 to 1; else they
    // are logits.
    const std::optional<std::string> last = operatorMakingFirstOutput(file);
    if (!last) {
        failure = "không tải được mô hình " + file;
        return std::nullopt;
    }
    // The name is compared whole, so a graph ending in HardSigmoid counts as logits.
    record.output = *last == "Sigmoid" ? MaskOutput::probabilities : MaskOutput::logits;
    return record;
}
