#include "ui/scale.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kestrune::ui {

Scale Scale::from_scaling(double scaling) {
    // The toolkit derives its scaling from the screen's size in millimetres, so a 96 dpi display
    // reads 1.334 and a 144 dpi one 1.998: the factor is taken to the hundredth, which keeps the
    // sizes at 96 dpi exactly as designed and 1.5 exactly at 144 dpi.
    return Scale(std::max(1.0, std::round(scaling / 1.3333333333333333 * 100) / 100));
}

Scale Scale::of(Tk& tk) {
    try {
        return from_scaling(std::stod(tk.call_text({"tk", "scaling"})));
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return Scale();
}

// nearbyint follows the default rounding mode: to nearest, halves to even.
int Scale::operator()(int pixels) const { return static_cast<int>(std::nearbyint(pixels * factor_)); }

Obj Scale::pair(int first, int second) const { return list({(*this)(first), (*this)(second)}); }

std::string Scale::geometry(int width, int height) const {
    return std::to_string((*this)(width)) + "x" + std::to_string((*this)(height));
}

}  // namespace kestrune::ui
