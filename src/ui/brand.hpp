// Images drawn at run time: the brand mark and the two states of the log switch (the drawing
// itself is the brand library's).
#pragma once

#include "brand/mark.hpp"
#include "ui/tk.hpp"

namespace kestrune::ui {

using brand::brand_icon;
using brand::resize_lanczos;
using brand::switch_image;

}  // namespace kestrune::ui
