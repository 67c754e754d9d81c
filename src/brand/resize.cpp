// A separable Lanczos-3 resize over premultiplied pixels, so that transparent pixels lend no
// colour to their neighbours.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "brand/mark.hpp"

namespace kestrune::brand {

namespace {

double lanczos3(double x) {
    x = std::abs(x);
    if (x >= 3) return 0;
    if (x < 1e-9) return 1;
    const double px = std::numbers::pi * x;
    return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
}

// The source pixels one target pixel along an axis takes, from `first` on, and their weights.
struct Taps {
    int first = 0;
    std::vector<double> weights;
};

// A target pixel's centre lies at the same fraction of the axis as in the source; a reduction
// stretches the window over the reduction factor, as an antialiasing reduction does. Beyond the
// edges the edge pixels repeat.
std::vector<Taps> axis_taps(int source, int target) {
    const double scale = static_cast<double>(source) / target;
    const double stretch = std::max(1.0, scale);
    std::vector<Taps> out(static_cast<std::size_t>(target));
    for (int i = 0; i < target; ++i) {
        const double centre = (i + 0.5) * scale;
        Taps& taps = out[static_cast<std::size_t>(i)];
        taps.first = static_cast<int>(std::floor(centre - 3 * stretch));
        const int last = static_cast<int>(std::ceil(centre + 3 * stretch));
        double sum = 0;
        for (int j = taps.first; j <= last; ++j) {
            taps.weights.push_back(lanczos3((j + 0.5 - centre) / stretch));
            sum += taps.weights.back();
        }
        for (double& weight : taps.weights) weight /= sum;
    }
    return out;
}

int clamped(int index, int size) { return std::clamp(index, 0, size - 1); }

}  // namespace

Rgba resize_lanczos(const Rgba& image, int width, int height) {
    const int sw = image.width, sh = image.height;
    std::vector<double> source(static_cast<std::size_t>(sw) * sh * 4);
    for (std::size_t p = 0; p < static_cast<std::size_t>(sw) * sh; ++p) {
        const double alpha = image.pixels[p * 4 + 3];
        for (int c = 0; c < 3; ++c) source[p * 4 + c] = image.pixels[p * 4 + c] * alpha / 255.0;
        source[p * 4 + 3] = alpha;
    }
    // Rows first, to the target width; then columns, to the target height.
    const std::vector<Taps> across = axis_taps(sw, width), down = axis_taps(sh, height);
    std::vector<double> rows(static_cast<std::size_t>(width) * sh * 4, 0.0);
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < width; ++x) {
            const Taps& taps = across[static_cast<std::size_t>(x)];
            double* out = &rows[(static_cast<std::size_t>(y) * width + x) * 4];
            for (std::size_t k = 0; k < taps.weights.size(); ++k) {
                const double* in =
                    &source[(static_cast<std::size_t>(y) * sw + clamped(taps.first + static_cast<int>(k), sw)) * 4];
                for (int c = 0; c < 4; ++c) out[c] += taps.weights[k] * in[c];
            }
        }
    Rgba result{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Taps& taps = down[static_cast<std::size_t>(y)];
            double pixel[4] = {};
            for (std::size_t k = 0; k < taps.weights.size(); ++k) {
                const double* in =
                    &rows[(static_cast<std::size_t>(clamped(taps.first + static_cast<int>(k), sh)) * width + x) * 4];
                for (int c = 0; c < 4; ++c) pixel[c] += taps.weights[k] * in[c];
            }
            std::uint8_t* px = &result.pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            const double alpha = std::clamp(std::round(pixel[3]), 0.0, 255.0);
            px[3] = static_cast<std::uint8_t>(alpha);
            // The filter's negative lobes can leave a channel above alpha, or below nothing:
            // clamp, rather than wrap to a dark or bright fringe.
            for (int c = 0; c < 3; ++c)
                px[c] = alpha == 0
                            ? 0
                            : static_cast<std::uint8_t>(std::clamp(std::round(pixel[c] * 255.0 / alpha), 0.0, 255.0));
        }
    return result;
}

}  // namespace kestrune::brand
