// One scale for the whole window: sizes are designed at 96 dpi and multiplied by the display's
// factor, read once from the toolkit, so a 144 dpi display gets 1.5 times every size, as Tk
// already gives its fonts.
#pragma once

#include <string>

#include "ui/tk.hpp"

namespace kestrune::ui {

class Scale {
public:
    explicit Scale(double factor = 1.0) : factor_(factor) {}
    // For a toolkit scaling (pixels per point): 4/3 at 96 dpi gives 1, to the hundredth. Never
    // below 1, so a display under 96 dpi keeps the sizes as designed.
    static Scale from_scaling(double scaling);
    // The toolkit's current scaling; 1 when it cannot be read.
    static Scale of(Tk& tk);

    double factor() const { return factor_; }
    // A length given at 96 dpi, in the display's pixels (nearest, halves to even).
    int operator()(int pixels) const;
    // Two lengths as one Tcl list word, for -padding, -padx and -pady.
    Obj pair(int first, int second) const;
    // "WIDTHxHEIGHT" of a size given at 96 dpi.
    std::string geometry(int width, int height) const;

private:
    double factor_;
};

}  // namespace kestrune::ui
