// What the model's output looks like on both sides of the subject line, for
// choosing the "no subject" rule: for every listed image and each model,
// one line of measures of the 1024x1024 output, and the int8 mask's IoU
// against the float one.
//
//   subject_stats FLOAT_MODEL INT8_MODEL LIST     LIST: "set truth path" lines,
//                                                 truth 1 (a subject) or 0
//   subject_stats cutout FLOAT_MODEL PHOTO OUT.png
//                                                 the photo's subject as RGBA,
//                                                 alpha from the float model
//
// Columns: set truth model subject share50 peak blob50 blob50peak blob90 core
//          coreRegion coreFill coreThickness length90 thick90 iou path
//   subject     1 when kavmask's rule finds a subject
//   share50     share of output pixels >= 0.5
//   peak        highest output value
//   blob50      largest 8-connected region >= 0.5, in output pixels
//   blob50peak  highest value inside that region
//   blob90      largest 8-connected region >= 0.9, in output pixels
//   core...     the region >= 0.5 holding the most pixels >= 0.9: that
//               count, the region's area, its share of its bounding box,
//               its thickness (twice its largest inner distance)
//   length90    among regions >= 0.9 of 200 pixels or more, the lowest
//               area / thickness² (1 for a square; 0 when there is none)
//   thick90     and the largest thickness among them

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/image_io.h"
#include "bench_model.h"
#include "platform/model/segmentation_model.h"

namespace {

struct Measures {
    double share50 = 0, peak = 0, blob50peak = 0;
    int blob50 = 0, blob90 = 0;
    // The region >= 0.5 with the most pixels >= 0.9 (its core): the core,
    // the region's area, its share of its bounding box, and its thickness
    // (twice the largest distance from inside it to its edge).
    int core = 0, coreRegion = 0;
    double coreFill = 0, coreThickness = 0;
    double length90 = 0, thick90 = 0;
    cv::Mat binary;  // output >= 0.5
    bool subject = false;  // kavmask's rule (modelFoundSubject)
};

cv::Mat outputOf(SegmentationModel& model, const RgbImage& image, bool& subject)
{
    fillModelInput(model, image);
    runModel(model);
    subject = modelFoundSubject(model);
    int64_t width = 0, height = 0;
    const std::span<const float> output = modelOutput(model, width, height);
    return cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_32F, const_cast<float*>(output.data())).clone();
}

// 8-connected regions of `binary`: their labels, and the label of the
// largest (0 when there is none) with its area.
struct Regions {
    cv::Mat labels, stats;
    int count = 0, largest = 0, largestArea = 0;
};

Regions regionsOf(const cv::Mat& binary)
{
    Regions r;
    cv::Mat centroids;
    r.count = cv::connectedComponentsWithStats(binary, r.labels, r.stats, centroids, 8, CV_32S);
    for (int i = 1; i < r.count; ++i) {
        const int area = r.stats.at<int>(i, cv::CC_STAT_AREA);
        if (area > r.largestArea) {
            r.largestArea = area;
            r.largest = i;
        }
    }
    return r;
}

// Twice the largest distance from inside each region to its edge (the
// frame's border is an edge too), by label.
std::vector<float> thicknessOf(const cv::Mat& binary, const Regions& regions)
{
    cv::Mat framed, distance;
    cv::copyMakeBorder(binary, framed, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::distanceTransform(framed, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    std::vector<float> thickness(static_cast<size_t>(regions.count), 0.0f);
    for (int y = 0; y < binary.rows; ++y)
        for (int x = 0; x < binary.cols; ++x) {
            float& t = thickness[static_cast<size_t>(regions.labels.at<int>(y, x))];
            t = std::max(t, 2 * distance.at<float>(y + 1, x + 1));
        }
    return thickness;
}

// Among regions of 200 pixels or more: the lowest area / thickness², and
// the largest thickness.
std::pair<double, double> lineMeasures(const cv::Mat& binary, const Regions& regions)
{
    if (regions.largestArea < 200)
        return {0, 0};
    const std::vector<float> thickness = thicknessOf(binary, regions);
    double lowest = 1e9, thickest = 0;
    for (int i = 1; i < regions.count; ++i) {
        const int area = regions.stats.at<int>(i, cv::CC_STAT_AREA);
        const double t = thickness[static_cast<size_t>(i)];
        if (area >= 200) {
            lowest = std::min(lowest, area / (t * t));
            thickest = std::max(thickest, t);
        }
    }
    return {lowest, thickest};
}

Measures measure(const cv::Mat& output)
{
    Measures m;
    double low = 0;
    cv::minMaxLoc(output, &low, &m.peak);
    m.binary = output >= 0.5f;
    m.share50 = cv::countNonZero(m.binary) / double(output.total());
    const Regions regions = regionsOf(m.binary);
    m.blob50 = regions.largestArea;
    if (m.blob50 > 0) {
        double ignored = 0;
        cv::minMaxLoc(output, &ignored, &m.blob50peak, nullptr, nullptr, regions.labels == regions.largest);
    }
    const cv::Mat confident = output >= 0.9f;
    const Regions confidentRegions = regionsOf(confident);
    m.blob90 = confidentRegions.largestArea;
    std::tie(m.length90, m.thick90) = lineMeasures(confident, confidentRegions);

    std::vector<int> cores(static_cast<size_t>(regions.count), 0);
    for (int y = 0; y < regions.labels.rows; ++y)
        for (int x = 0; x < regions.labels.cols; ++x)
            if (confident.at<uint8_t>(y, x))
                ++cores[static_cast<size_t>(regions.labels.at<int>(y, x))];
    int best = 0;
    for (int i = 1; i < regions.count; ++i)
        if (cores[static_cast<size_t>(i)] > cores[static_cast<size_t>(best)])
            best = i;
    if (best > 0) {
        const cv::Mat& stats = regions.stats;
        m.core = cores[static_cast<size_t>(best)];
        m.coreRegion = stats.at<int>(best, cv::CC_STAT_AREA);
        m.coreFill = double(m.coreRegion) /
                     (double(stats.at<int>(best, cv::CC_STAT_WIDTH)) * stats.at<int>(best, cv::CC_STAT_HEIGHT));
        // The frame's border is an edge too.
        cv::Mat framed, distance;
        cv::copyMakeBorder(m.binary, framed, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
        cv::distanceTransform(framed, distance, cv::DIST_L2, 3);
        double ignored = 0;
        cv::minMaxLoc(distance(cv::Rect(1, 1, output.cols, output.rows)), &ignored, &m.coreThickness, nullptr, nullptr,
                      regions.labels == best);
        m.coreThickness *= 2;
    }
    return m;
}

int cutout(const std::string& modelPath, const std::string& photo, const std::string& out)
{
    SegmentationHandle model = loadSegmentationModel(benchModelRecord(modelPath));
    const std::optional<RgbImage> image = decodeImageFile(photo);
    if (!image)
        return 1;
    fillModelInput(*model, *image);
    runModel(*model);
    const ForegroundMask mask = modelMaskAt(*model, image->width, image->height);
    cv::Mat rgb(int(image->height), int(image->width), CV_8UC3, const_cast<uint8_t*>(image->pixels.data()));
    cv::Mat alpha;
    cv::Mat(int(image->height), int(image->width), CV_32F, const_cast<float*>(mask.pixels.data()))
        .convertTo(alpha, CV_8U, 255.0);
    std::vector<cv::Mat> planes;
    cv::split(rgb, planes);
    std::swap(planes[0], planes[2]);  // OpenCV writes BGR
    planes.push_back(alpha);
    cv::Mat bgra;
    cv::merge(planes, bgra);
    return cv::imwrite(out, bgra) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::string(argv[1]) == "cutout")
        return cutout(argv[2], argv[3], argv[4]);
    if (argc != 4) {
        std::fprintf(stderr, "usage: subject_stats FLOAT_MODEL INT8_MODEL LIST | cutout FLOAT_MODEL PHOTO OUT.png\n");
        return 2;
    }
    SegmentationHandle floatModel = loadSegmentationModel(benchModelRecord(argv[1]));
    SegmentationHandle int8Model = loadSegmentationModel(benchModelRecord(argv[2]));
    std::ifstream list(argv[3]);
    std::string line;
    std::printf("set\ttruth\tmodel\tsubject\tshare50\tpeak\tblob50\tblob50peak\tblob90\tcore\tcoreRegion\tcoreFill\tcoreThickness"
                "\tlength90\tthick90\tiou\tpath\n");
    while (std::getline(list, line)) {
        std::istringstream fields(line);
        std::string set, truth, path;
        if (!(fields >> set >> truth >> path))
            continue;
        const std::optional<RgbImage> image = decodeImageFile(path);
        if (!image) {
            std::fprintf(stderr, "subject_stats: cannot read %s\n", path.c_str());
            return 1;
        }
        bool floatSubject = false, int8Subject = false;
        Measures f = measure(outputOf(*floatModel, *image, floatSubject));
        Measures q = measure(outputOf(*int8Model, *image, int8Subject));
        f.subject = floatSubject;
        q.subject = int8Subject;
        const int both = cv::countNonZero(f.binary & q.binary), either = cv::countNonZero(f.binary | q.binary);
        const double iou = either == 0 ? 1.0 : double(both) / either;
        for (const auto& [name, m] : {std::pair{"float", &f}, std::pair{"int8", &q}})
            std::printf("%s\t%s\t%s\t%d\t%.5f\t%.4f\t%d\t%.4f\t%d\t%d\t%d\t%.3f\t%.1f\t%.2f\t%.1f\t%.4f\t%s\n", set.c_str(),
                        truth.c_str(), name, int{m->subject}, m->share50, m->peak, m->blob50, m->blob50peak, m->blob90, m->core,
                        m->coreRegion, m->coreFill, m->coreThickness, m->length90, m->thick90, iou,
                        path.c_str());
        std::fflush(stdout);
    }
    return 0;
}
