/*
 * Finds the operator that makes an ONNX graph's first output by walking the raw protobuf bytes,
 * with no ONNX or protobuf library. The path overload maps the file and hands its bytes to the
 * span overload, which uses a Fields reader per nested message: model, graph, then node or output.
 * It first records which node makes which tensor, then walks back from the output. The names it
 * keeps meanwhile are views into those bytes, so the bytes must stay in place until it returns.
 */
#include "onnx_graph.h"

#include <sys/mman.h>

#include <cerrno>
#include <new>

#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/files.h"

namespace {

// Protocol Buffers' wire format, as far as the graph's nodes and outputs:
// every other field, the weights among them, is stepped over unread.
class Fields {
public:
    explicit Fields(std::span<const uint8_t> bytes) : rest_(bytes) {}

    // The next field of the message; false at its end, and on bytes that
    // are no message (`broken` tells which).
    bool next(uint32_t& number, std::span<const uint8_t>& value)
    {
        if (rest_.empty())
            return false;
        uint64_t key = 0;
        // The key holds the field number above three bits of wire type: 0x3A is 58, so field 7 (58
        // >> 3) of type 2, a length and its bytes.
        if (!varint(key) || key >> 3 == 0 || key >> 3 > UINT32_MAX)
            return fail();
        number = static_cast<uint32_t>(key >> 3);
        uint64_t length = 0;
        switch (key & 7) {
        case 0: return varint(length) || fail();
        case 1: length = 8; break;
        case 5: length = 4; break;
        case 2:
            if (!varint(length))
                return fail();
            break;
        default: return fail();  // groups, long obsolete, and no wire type at all
        }
        // Checked before the cast and the split, since first() and subspan() past the end are
        // undefined.
        if (length > rest_.size())
            return fail();
        value = rest_.first(static_cast<size_t>(length));
        rest_ = rest_.subspan(static_cast<size_t>(length));
        return true;
    }
    bool broken() const { return broken_; }

private:
    // Seven bits a byte, lowest first, the top bit meaning more follow: AC 02 gives 44 + (2 << 7)
    // = 300. False when the bytes run out or a tenth byte still asks for more.
    bool varint(uint64_t& value)
    {
        value = 0;
        for (int shift = 0; shift < 64 && !rest_.empty(); shift += 7) {
            const uint8_t byte = rest_.front();
            rest_ = rest_.subspan(1);
            value |= uint64_t{byte & 0x7fu} << shift;
            if (!(byte & 0x80))
                return true;
        }
        return false;
    }
    bool fail()
    {
        broken_ = true;
        // With nothing left, later calls of next() also return false, so a caller's loop ends and
        // need check broken() just once, after it.
        rest_ = {};
        return false;
    }

    std::span<const uint8_t> rest_;
    bool broken_ = false;
};

std::string_view text(std::span<const uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ModelProto.graph, GraphProto.node and .output, NodeProto.input, .output
// and .op_type, ValueInfoProto.name.
constexpr uint32_t modelGraph = 7, graphNode = 1, graphOutput = 12;
constexpr uint32_t nodeInput = 1, nodeOutput = 2, nodeOperator = 4, valueName = 1;

struct Node {
    std::string_view op;
    // The operators walked through take their data as the first input; the others, such as a scale
    // or a shape, are parameters.
    std::string_view firstInput;
};

bool carriesValuesOver(std::string_view op)
{
    for (const std::string_view same : {"Cast", "Identity", "Resize", "Upsample", "Reshape", "Squeeze", "Unsqueeze",
                                        "Flatten", "Transpose", "Slice", "QuantizeLinear", "DequantizeLinear"})
        if (op == same)
            return true;
    return false;
}

}  // namespace

std::optional<std::string> operatorMakingFirstOutput(std::span<const uint8_t> model)
{
    std::span<const uint8_t> graph;
    bool haveGraph = false;
    uint32_t number = 0;
    std::span<const uint8_t> value;
    Fields top(model);
    while (top.next(number, value))
        if (number == modelGraph) {
            graph = value;
            haveGraph = true;
        }
    if (top.broken() || !haveGraph)
        return std::nullopt;

    // Filled completely before the walk, so the order of nodes and outputs in the file does not
    // matter.
    std::unordered_map<std::string_view, Node> producer;
    std::string_view firstOutput;
    Fields fields(graph);
    while (fields.next(number, value)) {
        if (number == graphOutput && firstOutput.empty()) {
            Fields info(value);
            std::span<const uint8_t> name;
            while (info.next(number, name))
                if (number == valueName)
                    firstOutput = text(name);
            if (info.broken())
                return std::nullopt;
        } else if (number == graphNode) {
            Node node;
            // Held until the node is read through, because its operator usually comes after its
            // outputs in the bytes.
            std::vector<std::string_view> outputs;
            Fields parts(value);
            std::span<const uint8_t> part;
            while (parts.next(number, part)) {
                if (number == nodeOperator)
                    node.op = text(part);
                else if (number == nodeOutput)
                    outputs.push_back(text(part));
                else if (number == nodeInput && node.firstInput.empty())
                    node.firstInput = text(part);
            }
            if (parts.broken())
                return std::nullopt;
            for (const std::string_view out : outputs)
                producer[out] = node;
        }
    }
    if (fields.broken() || firstOutput.empty())
        return std::nullopt;
    // Each step goes one operator back: a cycle, which no valid graph has,
    // ends after as many steps as there are operators.
    std::string_view tensor = firstOutput;
    // For Sigmoid, Cast, output: step 0 finds Cast, step 1 returns "Sigmoid". The `<=` leaves one
    // more lookup for a chain that reaches a graph input after its last operator.
    for (size_t step = 0; step <= producer.size(); ++step) {
        const auto it = producer.find(tensor);
        if (it == producer.end())
            return std::string();
        if (!carriesValuesOver(it->second.op))
            return std::string(it->second.op);
        tensor = it->second.firstInput;
    }
    return std::nullopt;
}

std::optional<std::string> operatorMakingFirstOutput(const std::string& path)
{
    const std::optional<OpenedFile> file = openRegularFile(path);
    if (!file || file->size <= 0)
        return std::nullopt;
    void* mapped = mmap(nullptr, static_cast<size_t>(file->size), PROT_READ, MAP_PRIVATE, file->fd.get(), 0);
    if (mapped == MAP_FAILED) {
        // Lack of memory is thrown, so that it does not pass for a file that is no model.
        if (errno == ENOMEM)
            throw std::bad_alloc();
        return std::nullopt;
    }
    // Unmaps on return and on a throw alike; the result, a string of its own, is built before
    // that.
    struct Unmap {
        void* at;
        size_t size;
        ~Unmap() { munmap(at, size); }
    } unmap{mapped, static_cast<size_t>(file->size)};
    return operatorMakingFirstOutput(std::span(static_cast<const uint8_t*>(mapped), unmap.size));
}
